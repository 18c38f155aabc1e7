/*
 * Exercises the marketplace screen through its widgets: loading and searching listings, publishing
 * a bot, and buying and installing a workflow. A test fills the fake market or sets up a small
 * server of its own, builds a view on the fixture's service, bot store and ledger, clicks, and
 * waits until a request, card or dialog appears. Results are then checked on three sides: the
 * visible widgets, the requests the server recorded and the bots in the store. Where a test points
 * the service at another server, that must happen before the view is made, because the view keeps
 * a plain pointer to the service.
 */
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QToolButton>

#include "market_fixture.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/market/marketplace_view.h"

// Listings name only the fields a case is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace calderix::ui {
namespace {

using namespace testing_support;
using Json = nlohmann::ordered_json;

// A workflow that installs without a review, for cases that are about something else.
Json text_only_workflow() {
  return Json{{"nodes", Json::array({Json{{"id", "node_00000001"}, {"type", "manual_input"}, {"x", 0}, {"y", 0},
                                          {"config", {{"text", "hello"}}}}})},
              {"connections", Json::array()}};
}

// Its run_command node is what brings up the review before installing; the label and command give
// that review something to show.
Json command_workflow() {
  return Json{{"nodes", Json::array({Json{{"id", "node_00000002"}, {"type", "run_command"}, {"label", "Wipe"}, {"x", 0}, {"y", 0},
                                          {"config", {{"command", "rm -rf ~/important"}}}}})},
              {"connections", Json::array()}};
}

class MarketplaceViewTest : public MarketTest {
 protected:
  // The view borrows the service and the store, so it must be gone before use_base() replaces the
  // service; loops that switch servers therefore create the view inside the loop body. The user is
  // passed as a callback, so a test can change user_ while the view is open.
  std::unique_ptr<MarketplaceView> make_view() {
    MarketplaceViewOptions o;
    o.service = service_.get();
    o.store = bots_.get();
    o.ledger = ledger_;
    o.user = [this] { return user_; };
    auto v = std::make_unique<MarketplaceView>(o);
    v->resize(1280, 800);
    v->show();
    return v;
  }

  // Hidden cards are skipped, so leftovers of an earlier list that are no longer shown do not
  // count. This needs a view that has been shown.
  static QList<QFrame*> cards(QWidget* v) {
    QList<QFrame*> out;
    for (auto* c : v->findChildren<QFrame*>(QStringLiteral("listingCard")))
      if (c->isVisible()) out.push_back(c);
    return out;
  }
  // Returns null while no visible card has the title, which lets tests use it directly as a wait
  // condition.
  static QFrame* card_titled(QWidget* v, const QString& title) {
    for (auto* c : cards(v))
      if (c->property("title").toString() == title) return c;
    return nullptr;
  }
  // An empty text means that no message is showing, so tests can wait for it to become non-empty.
  static QString grid_message(QWidget* v) {
    for (auto* l : v->findChildren<QLabel*>(QStringLiteral("gridMessage")))
      if (l->isVisible()) return l->text();
    return {};
  }
  // The loading mark may already be hidden before the load starts, so the request count is noted
  // first and must grow as well. It watches the fixture's own server; tests with a separate one
  // call did_mount() and wait for a card or message.
  void load(MarketplaceView& v) {
    const auto before = market_.server().request_count();
    v.did_mount();
    WAIT_UNTIL(market_.server().request_count() > before && v.findChild<QWidget*>("marketLoading")->isHidden());
  }
  // Clears the old text first, because typed keys would be added to it; Return starts the search.
  static void search(MarketplaceView& v, const QString& text) {
    auto* field = v.findChild<QLineEdit*>(QStringLiteral("searchField"));
    field->clear();
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
  }
};

TEST_F(MarketplaceViewTest, CardsShowPriceRulesAndDownloadedByListingId) {
  market_.add({.title = "Zero", .price = 0, .downloads = 12});
  market_.add({.title = "Negative", .price = -3});
  market_.add({.title = "Pricey", .price = 1234.9});
  const std::string installed = market_.add({.title = "Installed", .price = 5});
  market_.add({.title = "Same name", .price = 0});
  // A bot named like a listing does not make that listing downloaded; the ledger does.
  bots_->create_bot("Same name", text_only_workflow());
  // This bot's name differs from the listing's, so the link between them can only come from the
  // ledger entry recorded next.
  const auto bot = bots_->create_bot("Renamed later", text_only_workflow());
  ledger_->record(installed, bot.id);

  auto v = make_view();
  load(*v);
  ASSERT_EQ(cards(v.get()).size(), 5);
  struct Row {
    QString title, price, action;
    bool enabled;
  };
  // Expected values per card: 0 and -3 both read "Free", 1234.9 becomes "1,234" with the fraction
  // cut off and not rounded, and the recorded listing has a disabled "Downloaded" button. "Same
  // name" can still be fetched although a bot has that name.
  const std::vector<Row> rows = {{"Zero", "Free", "Get", true},
                                 {"Negative", "Free", "Get", true},
                                 {"Pricey", "1,234", "Buy", true},
                                 {"Installed", "5", "Downloaded", false},
                                 {"Same name", "Free", "Get", true}};
  for (const auto& r : rows) {
    QFrame* c = card_titled(v.get(), r.title);
    ASSERT_TRUE(c) << r.title.toStdString();
    EXPECT_EQ(c->findChild<QLabel*>("cardPrice")->text(), r.price) << r.title.toStdString();
    auto* action = c->findChild<QPushButton*>("actionButton");
    EXPECT_EQ(action->text(), r.action) << r.title.toStdString();
    EXPECT_EQ(action->isEnabled(), r.enabled) << r.title.toStdString();
  }
  EXPECT_EQ(card_titled(v.get(), "Zero")->findChild<QLabel*>("cardDownloads")->text(), "12");
  // The id chip is for My Listings and must not appear on a card in the public grid.
  EXPECT_FALSE(card_titled(v.get(), "Zero")->findChild<QWidget*>("idChip"));
}

TEST_F(MarketplaceViewTest, SearchIsPublicOrOnePrivateListingById) {
  market_.add({.title = "Flip clips"});
  market_.add({.title = "Transcribe"});
  // A private listing stays out of the normal list, so two cards are expected below although three
  // listings exist.
  const std::string hidden = market_.add({.title = "Secret sauce", .visibility = "PRIVATE"});
  auto v = make_view();
  load(*v);
  EXPECT_EQ(cards(v.get()).size(), 2);

  search(*v, "flip");
  // The first list request came from load(), the second from this search. Waiting for the card
  // count too makes sure the reply has been drawn.
  WAIT_UNTIL(market_requests("/api/market/list.php").size() == 2 && cards(v.get()).size() == 1);
  EXPECT_EQ(v->search_mode(), "public");
  EXPECT_EQ(market_requests("/api/market/list.php").back().param("search"), "flip");

  // The spaces around the id must not keep it from being recognised as one, which switches the
  // search to private mode.
  search(*v, QStringLiteral("  ") + QString::fromStdString(hidden) + QStringLiteral(" "));
  WAIT_UNTIL(market_requests("/api/market/list.php").size() == 3 && card_titled(v.get(), "Secret sauce"));
  EXPECT_EQ(v->search_mode(), "private");
  const auto sent = market_requests("/api/market/list.php").back();
  EXPECT_EQ(sent.param("mode"), "private");
  EXPECT_EQ(sent.param("search"), "  " + hidden + " ");  // sent as typed

  search(*v, "nothing here");
  WAIT_UNTIL(grid_message(v.get()) == "No workflows found");
}

TEST_F(MarketplaceViewTest, NetworkFailureIsShownAsAnError) {
  // Nothing listens on this port, so the request fails without any reply from a server.
  use_base("http://127.0.0.1:" + std::to_string(calderix::testing::closed_port()) + "/api/market");
  auto v = make_view();
  v->did_mount();
  WAIT_UNTIL(!grid_message(v.get()).isEmpty());
  EXPECT_TRUE(grid_message(v.get()).startsWith("Could not load the marketplace: ")) << grid_message(v.get()).toStdString();
  // A failed load must not look like an empty market.
  EXPECT_NE(grid_message(v.get()), "No workflows found");
  EXPECT_TRUE(cards(v.get()).isEmpty());
  // The message takes the grid's width, not a tile's: a short one stays on one line.
  for (int width : {1280, 1000 - 220}) {
    v->resize(width, 700);
    // Lets the resize and the new layout take effect before anything is measured.
    QApplication::processEvents();
    QLabel* label = nullptr;
    for (auto* l : v->findChildren<QLabel*>(QStringLiteral("gridMessage")))
      if (l->isVisible()) label = l;
    ASSERT_TRUE(label);
    EXPECT_GE(label->width(), width - 120) << width;
    EXPECT_LE(label->width(), width) << width;
    // The height is judged only when the text fits the label's width; a longer one may wrap.
    if (label->fontMetrics().horizontalAdvance(label->text()) < label->width()) {
      EXPECT_LT(label->height(), 2 * label->fontMetrics().lineSpacing()) << width;
    }
  }
}

TEST_F(MarketplaceViewTest, MyListingsCopiesTheIdAndDeletesAfterConfirming) {
  const std::string mine = market_.add({.title = "Mine"});
  // Owned by someone else, so it shows in the market but must drop out of My Listings.
  market_.add({.title = "Theirs", .owner = "bob"});
  auto v = make_view();
  load(*v);
  EXPECT_EQ(cards(v.get()).size(), 2);

  QTest::mouseClick(v->findChild<QPushButton*>("myListingsTab"), Qt::LeftButton);
  WAIT_UNTIL(market_requests("/api/market/list.php").size() == 2 && cards(v.get()).size() == 1);
  // The filter carries the user name "ana", not the profile's id "7".
  EXPECT_EQ(market_requests("/api/market/list.php").back().param("user_id"), "ana");
  QFrame* card = card_titled(v.get(), "Mine");
  ASSERT_TRUE(card);
  auto* chip = card->findChild<ClickableFrame*>("idChip");
  ASSERT_TRUE(chip);
  QTest::mouseClick(chip, Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), mine);
  // The chip shows success only for a while and then goes back to blue by itself, so this is
  // checked at once and the return is waited for.
  EXPECT_EQ(chip->property("chipColor").toString(), "success");
  WAIT_UNTIL(chip->property("chipColor").toString() == "accent_blue");

  // Cancel keeps it; Delete removes it and reloads.
  QTest::mouseClick(card->findChild<QToolButton*>("deleteButton"), Qt::LeftButton);
  QDialog* d = open_dialog(v.get(), "deleteDialog");
  ASSERT_TRUE(d);
  QTest::mouseClick(d->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
  EXPECT_TRUE(market_requests("/api/market/delete.php").empty());
  QTest::mouseClick(card->findChild<QToolButton*>("deleteButton"), Qt::LeftButton);
  // Looked up again after the second click; only a visible dialog is returned, so the cancelled
  // one cannot be picked by mistake.
  d = open_dialog(v.get(), "deleteDialog");
  ASSERT_TRUE(d);
  QTest::mouseClick(d->findChild<QPushButton*>("confirmDeleteButton"), Qt::LeftButton);
  // The reloaded list is still limited to ana's listings, so deleting her only one leaves it empty
  // while bob's remains on the server.
  WAIT_UNTIL(grid_message(v.get()) == "No workflows found");
  ASSERT_EQ(market_requests("/api/market/delete.php").size(), 1u);
  EXPECT_EQ(market_requests("/api/market/delete.php")[0].json()["public_id"], mine);
  EXPECT_EQ(v->findChild<SnackBar*>()->text(), "Listing deleted");
  EXPECT_EQ(market_.listings().size(), 1u);
}

TEST_F(MarketplaceViewTest, MyListingsWhileSignedOutAsksWithoutUser) {
  // The service and the view both read user_ through callbacks, so clearing it signs both out.
  user_ = nullptr;
  auto v = make_view();
  load(*v);
  QTest::mouseClick(v->findChild<QPushButton*>("myListingsTab"), Qt::LeftButton);
  WAIT_UNTIL(market_requests("/api/market/list.php").size() == 2);
  // The list is still requested, but without a user filter: at most one query parameter, and no
  // user_id value.
  EXPECT_FALSE(market_requests("/api/market/list.php").back().query.size() > 1);
  EXPECT_EQ(market_requests("/api/market/list.php").back().param("user_id"), "");
}

TEST_F(MarketplaceViewTest, PublishBlanksSecretsAndShowsWhatIsSent) {
  // The document holds secrets in three places: a setting the store's options name as secret
  // (api_key of tts), an Authorization value inside a headers text, and my_access_token, which
  // those options do not name. Each must be blanked before publishing.
  Json doc = text_only_workflow();
  doc["nodes"].push_back(Json{{"id", "node_00000003"}, {"type", "tts"}, {"x", 0}, {"y", 0},
                              {"config", {{"api_key", "AIza-very-secret"}, {"voice", "vi-VN"}}}});
  doc["nodes"].push_back(Json{{"id", "node_00000004"}, {"type", "api_request"}, {"x", 0}, {"y", 0},
                              {"config", {{"url", "https://api.example.com"},
                                          {"headers", R"({"Authorization": "Bearer hdr-secret"})"},
                                          {"my_access_token", "tok-in-setting"}}}});
  bots::BotValues values;
  values.description = "Speaks lines";
  const auto bot = bots_->create_bot("Speaker", doc, values);
  auto v = make_view();
  load(*v);

  QTest::mouseClick(v->findChild<QPushButton*>("sellButton"), Qt::LeftButton);
  QDialog* chooser = open_dialog(v.get(), "botChooserDialog");
  ASSERT_TRUE(chooser);
  auto* bot_card = chooser->findChild<ClickableFrame*>("botCard");
  ASSERT_TRUE(bot_card);
  QTest::mouseClick(bot_card, Qt::LeftButton);
  QDialog* form = nullptr;
  // The assignment sits inside the condition, so form keeps the dialog found by the successful
  // try.
  WAIT_UNTIL((form = open_dialog(v.get(), "uploadFormDialog")));
  EXPECT_EQ(form->findChild<QLineEdit*>("titleField")->text(), "Speaker");
  EXPECT_EQ(form->findChild<QLineEdit*>("priceField")->text(), "0");
  // A new listing starts as private; publishing it to everybody takes a deliberate choice.
  EXPECT_EQ(form->findChild<QComboBox*>("visibilityField")->currentData().toString(), "PRIVATE");
  EXPECT_EQ(form->findChild<QPlainTextEdit*>("descriptionField")->toPlainText(), "Speaks lines");
  const QString preview = form->findChild<QPlainTextEdit*>("publishPreview")->toPlainText();
  for (const char* secret : {"AIza-very-secret", "hdr-secret", "tok-in-setting"})
    EXPECT_FALSE(preview.contains(secret)) << secret;
  // Harmless settings stay, so the blanking is shown to be selective.
  EXPECT_TRUE(preview.contains("vi-VN"));
  // The form also tells the user what was blanked, written as node type and setting name.
  const QString blanked = form->findChild<QLabel*>("blankedSettings")->text();
  EXPECT_TRUE(blanked.contains("tts.api_key")) << blanked.toStdString();
  EXPECT_TRUE(blanked.contains("api_request.my_access_token")) << blanked.toStdString();
  EXPECT_FALSE(blanked.contains("voice"));

  // A price that is no number keeps the form open.
  auto* price = form->findChild<QLineEdit*>("priceField");
  price->setText("abc");
  QTest::mouseClick(form->findChild<QPushButton*>("uploadButton"), Qt::LeftButton);
  EXPECT_TRUE(v->findChild<SnackBar*>()->text().startsWith("Error: "));
  // Said in the user's terms, as an error.
  EXPECT_EQ(v->findChild<SnackBar*>()->text(),
            QStringLiteral("Error: The price \"abc\" is not a number. Enter an amount such as 0 or 4.99."));
  EXPECT_TRUE(v->findChild<SnackBar*>()->styleSheet().contains(color("error").name()));
  EXPECT_TRUE(form->isVisible());
  // The bad price is caught before anything is sent.
  EXPECT_TRUE(market_.uploads().empty());

  // The same form is used again, so the failed attempt must have left it working.
  price->setText("12.5");
  QTest::mouseClick(form->findChild<QPushButton*>("uploadButton"), Qt::LeftButton);
  WAIT_UNTIL(open_dialog(v.get(), "uploadSuccessDialog"));
  ASSERT_EQ(market_.uploads().size(), 1u);
  const Json sent = market_.uploads()[0];
  EXPECT_EQ(sent["price"], 12.5);
  EXPECT_EQ(sent["visibility"], "PRIVATE");
  // The whole request is searched as text, so a secret would be found wherever in the body it
  // ended up.
  const std::string body = sent.dump();
  for (const char* secret : {"AIza-very-secret", "hdr-secret", "tok-in-setting"})
    EXPECT_EQ(body.find(secret), std::string::npos) << secret;
  EXPECT_EQ(market_requests("/api/market/upload.php")[0].header("Authorization"), "Bearer tok-market");
  // The bot keeps its own key.
  EXPECT_EQ(bots_->get_bot(bot.id)->workflow_data["nodes"][1]["config"]["api_key"], "AIza-very-secret");
}

TEST_F(MarketplaceViewTest, PublishWithoutBotsOrTokenFails) {
  auto v = make_view();
  load(*v);
  QTest::mouseClick(v->findChild<QPushButton*>("sellButton"), Qt::LeftButton);
  EXPECT_TRUE(open_dialog(v.get(), "noBotsDialog"));

  bots_->create_bot("Lonely", text_only_workflow());
  // Still a signed-in user, but without a token. The open view picks up the change because it asks
  // for the user through a callback.
  user_ = market_user(std::nullopt);
  QTest::mouseClick(v->findChild<QPushButton*>("sellButton"), Qt::LeftButton);
  QDialog* chooser = open_dialog(v.get(), "botChooserDialog");
  ASSERT_TRUE(chooser);
  QTest::mouseClick(chooser->findChild<ClickableFrame*>("botCard"), Qt::LeftButton);
  QDialog* form = nullptr;
  WAIT_UNTIL((form = open_dialog(v.get(), "uploadFormDialog")));
  QTest::mouseClick(form->findChild<QPushButton*>("uploadButton"), Qt::LeftButton);
  // The snack bar may not exist yet, so it is tested for null before its text is read.
  WAIT_UNTIL(v->findChild<SnackBar*>() && v->findChild<SnackBar*>()->text() == "Publishing failed");
  // The button must be usable again after the failure, so the user can retry from the same form.
  EXPECT_TRUE(form->findChild<QPushButton*>("uploadButton")->isEnabled());
  EXPECT_TRUE(market_.uploads().empty());
}

TEST_F(MarketplaceViewTest, FreeListingWithoutRiskyNodesInstallsAtOnce) {
  const std::string id = market_.add({.title = "Greeter", .description = "Says hi", .workflow = text_only_workflow()});
  auto v = make_view();
  load(*v);
  QTest::mouseClick(card_titled(v.get(), "Greeter")->findChild<QPushButton*>("actionButton"), Qt::LeftButton);
  WAIT_UNTIL(open_dialog(v.get(), "purchaseSuccessDialog"));
  ASSERT_EQ(bots_->get_all_bots().size(), 1u);
  const auto bot = bots_->get_all_bots()[0];
  EXPECT_EQ(bot.name, "Greeter");
  EXPECT_EQ(bot.description, "Says hi");
  EXPECT_EQ(bot.type, "workflow");
  // The purchase names the listing by its public id.
  EXPECT_EQ(market_requests("/api/market/buy.php")[0].json()["item_id"], id);
  // The reload shows the card as downloaded.
  WAIT_UNTIL(card_titled(v.get(), "Greeter") &&
             card_titled(v.get(), "Greeter")->findChild<QPushButton*>("actionButton")->text() == "Downloaded");
}

TEST_F(MarketplaceViewTest, PaidListingIsBoughtOnlyAfterThePriceIsConfirmed) {
  market_.add({.title = "Pro pack", .price = 1500, .workflow = text_only_workflow()});
  auto v = make_view();
  load(*v);
  auto* buy = card_titled(v.get(), "Pro pack")->findChild<QPushButton*>("actionButton");
  QTest::mouseClick(buy, Qt::LeftButton);
  QDialog* confirm = open_dialog(v.get(), "confirmBuyDialog");
  ASSERT_TRUE(confirm);
  EXPECT_TRUE(confirm->findChild<QLabel*>("dialogMessage")->text().contains("1,500"));
  // No is the default button, so pressing Enter out of habit does not buy.
  EXPECT_TRUE(confirm->findChild<QPushButton*>("noButton")->isDefault());
  QTest::mouseClick(confirm->findChild<QPushButton*>("noButton"), Qt::LeftButton);
  // Lets pending events run first, so a request sent by mistake would have a chance to show up.
  settle();
  EXPECT_TRUE(market_requests("/api/market/buy.php").empty());
  EXPECT_TRUE(buy->isEnabled());

  // The same button is pressed again, so declining must leave both the card and its button usable.
  QTest::mouseClick(buy, Qt::LeftButton);
  confirm = open_dialog(v.get(), "confirmBuyDialog");
  ASSERT_TRUE(confirm);
  QTest::mouseClick(confirm->findChild<QPushButton*>("yesButton"), Qt::LeftButton);
  WAIT_UNTIL(open_dialog(v.get(), "purchaseSuccessDialog"));
  EXPECT_EQ(market_requests("/api/market/buy.php").size(), 1u);
  EXPECT_EQ(bots_->get_all_bots().size(), 1u);
}

TEST_F(MarketplaceViewTest, InstallReviewDeclinedStoresNothingAcceptedStoresABot) {
  market_.add({.title = "Cleaner", .workflow = command_workflow()});
  auto v = make_view();
  load(*v);

  // Set up before the click, because the review runs its own event loop and the test could not
  // press anything while it is open.
  answer_modal("riskyReviewDialog", "riskyReject");
  QTest::mouseClick(card_titled(v.get(), "Cleaner")->findChild<QPushButton*>("actionButton"), Qt::LeftButton);
  // The first list request came from load(); the second is made after the declined install and
  // marks the end of that attempt.
  WAIT_UNTIL(market_requests("/api/market/list.php").size() == 2);
  settle();
  EXPECT_TRUE(bots_->get_all_bots().empty());
  EXPECT_FALSE(open_dialog(v.get(), "purchaseSuccessDialog"));

  WAIT_UNTIL(card_titled(v.get(), "Cleaner"));
  // The review names the node and shows its command.
  QString shown;
  // The ready-made helper only clicks, while this case must read the review's texts before
  // accepting, so it polls with a timer of its own.
  auto* timer = new QTimer(qApp);
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, &shown] {
    QWidget* w = QApplication::activeModalWidget();
    if (!w || w->objectName() != "riskyReviewDialog") return;
    // Stopped before the click, so that a further tick cannot answer the review twice.
    timer->stop();
    timer->deleteLater();
    for (auto* e : w->findChildren<QPlainTextEdit*>()) shown += e->toPlainText();
    for (auto* l : w->findChildren<QLabel*>()) shown += l->text();
    w->findChild<QPushButton*>("riskyAccept")->click();
  });
  timer->start();
  QTest::mouseClick(card_titled(v.get(), "Cleaner")->findChild<QPushButton*>("actionButton"), Qt::LeftButton);
  WAIT_UNTIL(open_dialog(v.get(), "purchaseSuccessDialog"));
  EXPECT_TRUE(shown.contains("rm -rf ~/important")) << shown.toStdString();
  ASSERT_EQ(bots_->get_all_bots().size(), 1u);
  // The accepted command is stored exactly as it was listed.
  EXPECT_EQ(bots_->get_all_bots()[0].workflow_data["nodes"][0]["config"]["command"], "rm -rf ~/important");
}

// A list the server refuses without saying why is said in the screen's language; a reason
// the server gives is shown as it came.
TEST_F(MarketplaceViewTest, ARefusalWithoutAReasonIsSaidInTheScreensLanguage) {
  // One refusal: the screen's language, the server's reply and the full message expected in the
  // grid.
  struct Case {
    const char* lang;
    market::Json reply;
    QString shown;
  };
  const Case cases[] = {
      {"en", {{"status", "error"}}, "Could not load the marketplace: unexpected reply"},
      {"vi", {{"status", "error"}}, "Không tải được chợ quy trình: phản hồi không như mong đợi"},
      {"vi", {{"status", "error"}, {"message", "Quota reached"}}, "Không tải được chợ quy trình: Quota reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.reply.dump());
    ASSERT_TRUE(i18n::set_language(c.lang));
    // Each pass gets its own server and view; both end with the pass, before the next one replaces
    // the service.
    FakeServer refusing;
    refusing.on("GET", "/api/market/list.php", Answer::json(c.reply));
    use_base(refusing.base_url() + "/api/market");
    auto v = make_view();
    v->did_mount();
    WAIT_UNTIL(!grid_message(v.get()).isEmpty());
    EXPECT_EQ(grid_message(v.get()).toStdString(), c.shown.toStdString());
  }
  // The language is shared by the process, so English is restored for later tests.
  ASSERT_TRUE(i18n::set_language("en"));
}

// A 401 from the list or the buy is a session that ended: the screen says so and asks the
// user to sign in again, instead of a server error or "try again later"; other refusals keep
// their own words.
TEST_F(MarketplaceViewTest, ARefusedSessionAsksToSignInAgain) {
  const QString ended = "Your session has ended. Please sign out and sign in again.";
  // First half: the list itself is refused. 401 must give the session text, while 500 keeps the
  // ordinary server error.
  for (const int status : {401, 500}) {
    SCOPED_TRACE(status);
    FakeServer refusing;
    refusing.on("GET", "/api/market/list.php", Answer::json({{"status", "error"}}, status));
    use_base(refusing.base_url() + "/api/market");
    auto v = make_view();
    v->did_mount();
    WAIT_UNTIL(!grid_message(v.get()).isEmpty());
    if (status == 401) {
      EXPECT_EQ(grid_message(v.get()), ended);
    } else {
      EXPECT_EQ(grid_message(v.get()), "Could not load the marketplace: Server Error: 500");
    }
  }
  // Second half: the list loads and only the purchase is refused, so the message moves from the
  // grid to the failure dialog.
  for (const int status : {401, 500}) {
    SCOPED_TRACE(status);
    FakeServer refusing;
    refusing.on("GET", "/api/market/list.php",
                Answer::json({{"status", "success"}, {"data", Json::array({Json{{"id", 5}, {"title", "Ghost"}}})}}));
    refusing.on("POST", "/api/market/buy.php", Answer::json({{"status", "error"}}, status));
    use_base(refusing.base_url() + "/api/market");
    auto v = make_view();
    v->did_mount();
    WAIT_UNTIL(card_titled(v.get(), "Ghost"));
    QTest::mouseClick(card_titled(v.get(), "Ghost")->findChild<QPushButton*>("actionButton"), Qt::LeftButton);
    WAIT_UNTIL(open_dialog(v.get(), "purchaseFailedDialog"));
    // The dialog's label texts are collected, so the check does not depend on which label holds
    // the message.
    QStringList texts;
    for (auto* l : open_dialog(v.get(), "purchaseFailedDialog")->findChildren<QLabel*>()) texts << l->text();
    // Compared as equal truth values, so it works both ways: 401 must show the session text and
    // 500 must not. The next line expects the opposite of the general text.
    EXPECT_EQ(texts.contains(ended), status == 401) << texts.join(" | ").toStdString();
    EXPECT_EQ(texts.contains("The workflow could not be fetched. Please try again later."), status != 401);
    EXPECT_TRUE(bots_->get_all_bots().empty());
  }
}

TEST_F(MarketplaceViewTest, FetchWithoutDocumentShowsPurchaseFailed) {
  FakeServer broken;
  broken.on("GET", "/api/market/list.php",
            Answer::json({{"status", "success"}, {"data", Json::array({Json{{"id", 5}, {"title", "Ghost"}}})}}));
  // The purchase reports success but carries no workflow, which must count as a failure and store
  // no bot.
  broken.on("POST", "/api/market/buy.php", Answer::json({{"status", "success"}}));
  use_base(broken.base_url() + "/api/market");
  auto v = make_view();
  v->did_mount();
  WAIT_UNTIL(card_titled(v.get(), "Ghost"));
  QTest::mouseClick(card_titled(v.get(), "Ghost")->findChild<QPushButton*>("actionButton"), Qt::LeftButton);
  WAIT_UNTIL(open_dialog(v.get(), "purchaseFailedDialog"));
  EXPECT_TRUE(bots_->get_all_bots().empty());
  // Without a public id the server's own id is fetched.
  bool asked_by_id = false;
  // The listing has only the number 5 as its id; the purchase must send it as the text "5".
  for (const auto& r : broken.requests())
    if (r.path == "/api/market/buy.php") asked_by_id = r.json()["item_id"] == "5";
  EXPECT_TRUE(asked_by_id);
}

}  // namespace
}  // namespace calderix::ui

namespace calderix::ui {
namespace {

using namespace testing_support;

TEST_F(MarketplaceViewTest, OnlyTheNewestSearchRenders) {
  FakeServer slow;
  // The answers are handed out in order: "Start" for the first load, "Old" 600 ms late for the
  // first search and "New" for the second.
  slow.on("GET", "/api/market/list.php",
          std::vector<Answer>{
              Answer::json({{"status", "success"}, {"data", Json::array({Json{{"public_id", "A"}, {"title", "Start"}}})}}),
              Answer::json({{"status", "success"}, {"data", Json::array({Json{{"public_id", "B"}, {"title", "Old"}}})}})
                  .after(std::chrono::milliseconds(600)),
              Answer::json({{"status", "success"}, {"data", Json::array({Json{{"public_id", "C"}, {"title", "New"}}})}})});
  use_base(slow.base_url() + "/api/market");
  auto v = make_view();
  v->did_mount();
  WAIT_UNTIL(card_titled(v.get(), "Start"));
  search(*v, "old");
  // The second search waits until the server has the first one, otherwise the two could be given
  // each other's answers.
  ASSERT_TRUE(slow.wait_for_requests(2, std::chrono::seconds(10)));
  search(*v, "new");
  WAIT_UNTIL(card_titled(v.get(), "New"));
  // 900 ms is longer than the 600 ms delay, so the outdated reply has had time to arrive and would
  // have replaced the newer card.
  QTest::qWait(900);
  settle();
  EXPECT_FALSE(card_titled(v.get(), "Old"));
  EXPECT_TRUE(card_titled(v.get(), "New"));
}

// Under Xvfb with CALDERIX_SCREENSHOT_DIR set: the grid of eight listings, My Listings, the
// publish form and the install review, in English at 1280x800 and Vietnamese at 1000x700.
TEST_F(MarketplaceViewTest, Screenshots) {
  const QByteArray dir = qgetenv("CALDERIX_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "no screenshot folder";
  apply_dark_theme(*qApp);
  const char* titles[] = {"Flip channel videos", "Download & transcribe", "TTS from a script", "Daily news digest",
                          "Sheet to voice-over", "Shorts cutter",          "Folder watcher",    "Subtitle translator"};
  const double prices[] = {0, 0, 49, 1234.9, 0, 15000, 0, 99};
  // Listing 1 gets the command workflow so that the review can be opened later. The owner rule
  // gives ana listings 0, 3 and 6, which fill My Listings.
  for (int i = 0; i < 8; ++i)
    market_.add({.title = titles[i],
                 .description = "Builds the whole chain for you: fetch, process and save, ready to run from My Bots.",
                 .price = prices[i], .downloads = 17 * i + 3, .owner = i % 3 == 0 ? "ana" : "bob",
                 .workflow = i == 1 ? command_workflow() : text_only_workflow()});
  // The bot offered in the publish form has a key among its settings, so the picture shows the
  // form with something to blank.
  Json doc = text_only_workflow();
  doc["nodes"].push_back(Json{{"id", "node_00000003"}, {"type", "tts"}, {"x", 0}, {"y", 0},
                              {"config", {{"api_key", "AIza-very-secret"}, {"voice", "vi-VN"}}}});
  bots_->create_bot("Morning reader", doc);
  const QString out = QString::fromUtf8(dir);
  for (const char* lang : {"en", "vi"}) {
    i18n::set_language(lang);
    const bool en = std::string(lang) == "en";
    auto v = make_view();
    v->resize(en ? QSize(1280, 800) : QSize(1000, 700));
    load(*v);
    QTest::qWait(100);
    v->grab().save(out + QStringLiteral("/market_grid_%1.png").arg(lang));

    QTest::mouseClick(v->findChild<QPushButton*>("myListingsTab"), Qt::LeftButton);
    // Both conditions are needed: loading has ended and the new list has put up at least one card.
    WAIT_UNTIL(v->findChild<QWidget*>("marketLoading")->isHidden() && !cards(v.get()).isEmpty());
    QTest::qWait(100);
    v->grab().save(out + QStringLiteral("/market_mine_%1.png").arg(lang));

    QTest::mouseClick(v->findChild<QPushButton*>("sellButton"), Qt::LeftButton);
    QDialog* chooser = open_dialog(v.get(), "botChooserDialog");
    ASSERT_TRUE(chooser);
    QTest::qWait(50);
    chooser->grab().save(out + QStringLiteral("/market_chooser_%1.png").arg(lang));
    QTest::mouseClick(chooser->findChild<ClickableFrame*>("botCard"), Qt::LeftButton);
    QDialog* form = nullptr;
    WAIT_UNTIL((form = open_dialog(v.get(), "uploadFormDialog")));
    QTest::qWait(50);
    form->grab().save(out + QStringLiteral("/market_publish_%1.png").arg(lang));
    // Closes the form without publishing before the view goes back to the market tab.
    form->reject();

    QTest::mouseClick(v->findChild<QPushButton*>("marketTab"), Qt::LeftButton);
    WAIT_UNTIL(card_titled(v.get(), titles[1]));
    // The review blocks the click that opens it, so the picture is taken from a timer, which then
    // rejects it. No bot is installed, and the second language can open the same review.
    auto* timer = new QTimer(qApp);
    timer->setInterval(50);
    const QString file = out + QStringLiteral("/market_review_%1.png").arg(lang);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, file] {
      QWidget* w = QApplication::activeModalWidget();
      if (!w || w->objectName() != "riskyReviewDialog") return;
      timer->stop();
      timer->deleteLater();
      w->grab().save(file);
      w->findChild<QPushButton*>("riskyReject")->click();
    });
    timer->start();
    QTest::mouseClick(card_titled(v.get(), titles[1])->findChild<QPushButton*>("actionButton"), Qt::LeftButton);
    WAIT_UNTIL(QFile::exists(file));
    settle();
  }
  i18n::set_language("en");
}

}  // namespace
}  // namespace calderix::ui

namespace calderix::ui {
namespace {

using namespace testing_support;

// Numbers, texts, nulls and objects without any id cannot be fetched: no card, one notice.
TEST_F(MarketplaceViewTest, ListingsWithoutAnIdAreLeftOutAndCounted) {
  FakeServer server;
  // Six entries, of which only the last has a usable id. The number, the text, the null, the
  // object without an id and the one with a blank public id make up the five counted in the
  // notice.
  Json data = Json::array({Json(3), Json("x"), Json(nullptr), Json{{"title", "No id"}},
                           Json{{"public_id", ""}, {"title", "Blank id"}}, Json{{"id", 9}, {"title", "Real"}}});
  server.on("GET", "/api/market/list.php", Answer::json({{"status", "success"}, {"data", data}}));
  use_base(server.base_url() + "/api/market");
  auto v = make_view();
  v->did_mount();
  // Reads the titles of the visible cards anew at each call, so it can be polled while the list
  // loads.
  auto titles = [&] {
    QStringList out;
    for (auto* c : v->findChildren<QFrame*>(QStringLiteral("listingCard")))
      if (c->isVisible()) out << c->property("title").toString();
    return out;
  };
  WAIT_UNTIL(!titles().isEmpty());
  EXPECT_EQ(titles(), QStringList{"Real"});
  auto* notice = v->findChild<QLabel*>("marketNotice");
  ASSERT_TRUE(notice);
  // Asks whether the notice would show within the view, whatever the state of the window around
  // it.
  EXPECT_TRUE(notice->isVisibleTo(v.get()));
  EXPECT_TRUE(notice->text().contains("5 listing(s) could not be read")) << notice->text().toStdString();

  // A later load that fails says only why: the count belonged to the list before.
  server.on("GET", "/api/market/list.php", Answer::json({{"status", "error"}}, 500));
  // Mounting the same view again repeats the load, this time against the failing answer.
  v->did_mount();
  WAIT_UNTIL(grid_message(v.get()).startsWith("Could not load the marketplace: "));
  EXPECT_FALSE(notice->isVisibleTo(v.get())) << notice->text().toStdString();
  EXPECT_TRUE(cards(v.get()).isEmpty());
}


}  // namespace
}  // namespace calderix::ui
