#pragma once
// The marketplace screen (navigation key "market"): a grid of listing cards, the public
// search or one private listing by its ten-character id, My Listings with a copyable id and
// delete, publishing one of the user's bots, and installing a listing as a new bot.
//
// Nothing fetched is stored before the user has seen its risky nodes and said yes; a paid
// listing is bought only after its price was confirmed; what is published has its secrets
// blanked and is shown before it is sent. Server calls run on the I/O pool; only the
// newest list load may change the grid.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "core/auth/auth_service.h"
#include "studio/market/listing.h"
#include "studio/market/marketplace_service.h"
#include "ui/components/tr.h"

class QDialog;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace calderix::bots {
class BotManager;
}

namespace calderix::ui {

class LoadingOverlay;
class Navigator;

struct MarketplaceViewOptions {
  market::MarketplaceService* service = nullptr;   // null: market::marketplace_service()
  bots::BotManager* store = nullptr;               // null: bots::bot_manager()
  std::shared_ptr<market::DownloadLedger> ledger;  // null: the ledger in the cache folder
  // The signed-in user after the saved sign-in was read again; null: AuthService::instance().
  std::function<auth::UserPtr()> user;
  Navigator* navigator = nullptr;  // where "View My Bots" goes; null: nowhere
  // The review of a fetched document's risky nodes; true to install. Null: the shared review.
  std::function<bool(QWidget* parent, const market::Json& document)> confirm_install;
  // The copy of a bot's document that may be published. Null: the shared secret scrubber.
  std::function<market::Json(const market::Json& document)> scrub;
};

class MarketplaceView : public QWidget {
  Q_OBJECT
 public:
  explicit MarketplaceView(MarketplaceViewOptions options = {}, QWidget* parent = nullptr);

  Q_INVOKABLE void did_mount();

  const QString& view_mode() const { return view_mode_; }
  const QString& search_query() const { return search_query_; }
  const QString& search_mode() const { return search_mode_; }
  int load_generation() const { return load_generation_; }
  const market::Json& items() const { return items_; }

  void start_loading();
  void on_search();
  void switch_view_mode(const QString& mode);
  void open_bot_chooser();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Loaded {
    market::ListResult list;
    std::set<std::string> downloaded;
  };
  void render(const Loaded& loaded);
  void show_load_error(const QString& error);
  void show_grid_text(const Tr& text, const QString& color_key);
  void clear_grid();
  void relayout_grid();
  void restyle_tabs();
  QWidget* make_card(const market::Json& item, bool downloaded);
  QWidget* make_id_chip(const QString& public_id, QWidget* parent);

  void on_action(const market::Listing& listing, QPushButton* button);
  void fetch_and_install(const market::Listing& listing, QPushButton* button);
  void install_fetched(const market::Listing& listing, const std::string& text);
  void show_purchase_success(const QString& title);
  void confirm_delete(const QString& public_id);
  void open_upload_form(const std::string& bot_id);

  bots::BotManager& store() const;
  auth::UserPtr current_user() const;
  static Tr session_ended_text();

  MarketplaceViewOptions options_;
  market::MarketplaceService* service_;
  std::shared_ptr<market::DownloadLedger> ledger_;

  market::Json items_ = market::Json::array();
  QLabel* notice_ = nullptr;
  QString view_mode_ = QStringLiteral("market");
  QString search_query_;
  QString search_mode_ = QStringLiteral("public");
  int load_generation_ = 0;

  QPushButton* marketplace_btn_ = nullptr;
  QPushButton* my_listings_btn_ = nullptr;
  QLineEdit* search_field_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* grid_host_ = nullptr;
  QGridLayout* grid_ = nullptr;
  LoadingOverlay* loading_container_ = nullptr;
  QList<QWidget*> cards_;
};

}  // namespace calderix::ui
