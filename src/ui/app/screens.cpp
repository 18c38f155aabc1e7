/*
 * Maps navigation keys to the code that builds each screen, and to the hook run after a switch to
 * it. A factory takes what its screen needs out of the ScreenContext, passes the given parent on
 * and returns a new widget. The signed-in user reaches the screens as the profile at build time
 * and, for sheets and workflow, also as a function that reads the present one. The key ties the
 * two maps together: a hook gets the widget made under the same key.
 */
#include "ui/app/screens.h"

#include <QWidget>

#include "ui/api_manager/api_manager_view.h"
#include "ui/bots/my_bots_view.h"
#include "ui/components/texts.h"
#include "ui/home/home_view.h"
#include "ui/market/marketplace_view.h"
#include "ui/script/script_generator_view.h"
#include "ui/sheets/sheets_manager_view.h"
#include "ui/subtitle/subtitle_editor_view.h"
#include "ui/transcript/transcript_downloader_view.h"
#include "ui/tts/tts_generator_view.h"
#include "ui/workflow/ai_assistant/ai_workflow_dialog.h"
#include "ui/workflow/file_actions.h"
#include "ui/workflow/workflow_view.h"

namespace calderix::ui {

std::map<QString, ScreenFactory> builtin_screen_factories() {
  std::map<QString, ScreenFactory> f;
  f[QStringLiteral("home")] = [](const ScreenContext& ctx, QWidget* parent) -> QWidget* {
    // Without a user, HomeUser keeps its default values and the screen is still built.
    HomeUser user;
    if (ctx.user) {
      user.name = qstr(ctx.user->name);
      user.username = qstr(ctx.user->username);
    }
    return make_home_view(parent, &ctx.navigator, user);
  };
  f[QStringLiteral("transcript")] = [](const ScreenContext&, QWidget* parent) -> QWidget* {
    return new TranscriptDownloaderView(parent);
  };
  f[QStringLiteral("sheets")] = [](const ScreenContext& ctx, QWidget* parent) -> QWidget* {
    // Leaving here with empty texts also guarantees that ctx.user is set in the lines below.
    if (!ctx.user) return new SheetsManagerView(parent, "", "", "");
    SheetsManagerServices services;
    // The function is copied into the lambda because ctx is only a reference for this call, while
    // the token may be asked for later.
    if (auto source = ctx.signed_in_user)
      services.user_token = [source] {
        // The profile is fetched once, so the test and the read see the same one; no user or no
        // token gives an empty string.
        const auth::UserPtr user = source();
        return user && user->token ? *user->token : std::string();
      };
    return new SheetsManagerView(parent, ctx.user->email, ctx.user->username, ctx.user->token.value_or(""),
                                 std::move(services));
  };
  f[QStringLiteral("script")] = [](const ScreenContext& ctx, QWidget* parent) -> QWidget* {
    // The typed story is held by the shell beside the screen until a sign-in or sign-out.
    script::ScriptGeneratorView::Options options;
    // kept_state() returns an untyped pointer, so whatever is kept under this key must be a
    // QString; the cast cannot check it.
    options.kept_story = std::static_pointer_cast<QString>(
        ctx.navigator.kept_state(QStringLiteral("script_story"), [] { return std::make_shared<QString>(); }));
    return new script::ScriptGeneratorView(parent, std::move(options));
  };
  f[QStringLiteral("tts")] = [](const ScreenContext&, QWidget* parent) -> QWidget* {
    return new TtsGeneratorView(parent);
  };
  f[QStringLiteral("subtitle")] = [](const ScreenContext&, QWidget* parent) -> QWidget* {
    return new SubtitleEditorView(parent);
  };
  f[QStringLiteral("api_manager")] = [](const ScreenContext& ctx, QWidget* parent) -> QWidget* {
    return new ApiManagerView(parent, ctx.user ? qstr(ctx.user->username) : QString());
  };
  f[QStringLiteral("market")] = [](const ScreenContext& ctx, QWidget* parent) -> QWidget* {
    MarketplaceViewOptions options;
    options.navigator = &ctx.navigator;
    return new MarketplaceView(std::move(options), parent);
  };
  f[QStringLiteral("workflow")] = [](const ScreenContext& ctx, QWidget* parent) -> QWidget* {
    auto* view = new WorkflowView(parent, ctx.user);
    if (ctx.signed_in_user) view->set_user_source(ctx.signed_in_user);
    attach_workflow_file_actions(view, &ctx.navigator);
    attach_workflow_assistant(view);
    return view;
  };
  f[QStringLiteral("my_bots")] = [](const ScreenContext& ctx, QWidget* parent) -> QWidget* {
    return new MyBotsView(parent, &ctx.navigator);
  };
  return f;
}

std::map<QString, std::function<void(QWidget*)>> builtin_mount_hooks() {
  return {{QStringLiteral("home"), [](QWidget* view) { home_view_did_mount(view); }}};
}

}  // namespace calderix::ui
