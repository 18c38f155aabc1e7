#pragma once
// The marketplace screen against the fake account server, with a bot store and the
// download ledger in the test's temporary folder and a user signed in with a token.
#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTimer>

#include "studio/bots/bot_manager.h"
#include "studio/market/listing.h"
#include "studio/market/marketplace_service.h"
#include "fakes/fake_account_market.h"
#include "ui/shell_fixture.h"

namespace calderix::ui::testing_support {

using calderix::testing::FakeAccountMarket;
using calderix::testing::FakeListing;

inline auth::UserPtr market_user(std::optional<std::string> token = std::string("tok-market")) {
  auto p = std::make_shared<auth::UserProfile>();
  p->id = "7";
  p->name = "Ana Lima";
  p->username = "ana";
  p->token = std::move(token);
  return p;
}

class MarketTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    bots::BotManagerOptions o;
    o.dir = dir_.path() / "store";
    o.secrets = store_;
    o.secret_fields = [](std::string_view type) {
      return type == "tts" ? std::vector<std::string>{"api_key"} : std::vector<std::string>{};
    };
    bots_ = std::make_unique<bots::BotManager>(o);
    ledger_ = std::make_shared<market::DownloadLedger>(dir_.path() / "store" / "market_downloads.json");
    use_base(market_.market_base());
  }

  void use_base(const std::string& base) {
    market::MarketplaceOptions o;
    o.api_base = base;
    o.session = [this] { return user_; };
    service_ = std::make_unique<market::MarketplaceService>(o);
  }

  std::vector<calderix::testing::RecordedRequest> market_requests(const std::string& path) {
    std::vector<calderix::testing::RecordedRequest> out;
    for (auto& r : market_.server().requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  // A dialog of the screen that is open now, by object name.
  template <typename W = QDialog>
  static W* open_dialog(QWidget* root, const QString& name) {
    for (auto* d : root->findChildren<W*>(name))
      if (d->isVisible()) return d;
    return nullptr;
  }

  // Clicks `button` of the next modal dialog named `dialog` once it opens (the install
  // review runs its own event loop).
  static void answer_modal(const QString& dialog, const QString& button) {
    auto* timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, dialog, button] {
      QWidget* w = QApplication::activeModalWidget();
      if (!w || w->objectName() != dialog) return;
      if (auto* b = w->findChild<QPushButton*>(button)) {
        timer->stop();
        timer->deleteLater();
        b->click();
      }
    });
    timer->start();
  }

  FakeAccountMarket market_;
  auth::UserPtr user_ = market_user();
  std::unique_ptr<bots::BotManager> bots_;
  std::shared_ptr<market::DownloadLedger> ledger_;
  std::unique_ptr<market::MarketplaceService> service_;
};

}  // namespace calderix::ui::testing_support
