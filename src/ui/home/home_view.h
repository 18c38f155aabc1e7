#pragma once
// The dashboard (navigation key "home"): greeting, figure cards, update banner, news and
// notification cards from the update manifest, recent bots and quick actions.
//
// Every time the widget is shown it refreshes its figures and recent bots and asks the
// update server for the manifest on a worker thread (did_mount). The main control may also
// call did_mount() after a switch; a second call while a check is under way is harmless.
#include <QString>
#include <QWidget>

namespace calderix::ui {

class Navigator;

// The part of the signed-in user the dashboard shows. Default-constructed: no user (the
// greeting names "Creator").
struct HomeUser {
  QString name;      // display name
  QString username;
};

// Builds the dashboard; counts one session in the usage counters. `nav` may be null (the
// quick actions then do nothing) and must outlive the widget otherwise.
QWidget* make_home_view(QWidget* parent, Navigator* nav, const HomeUser& user);

// The mount hook of a widget made by make_home_view; does nothing for any other widget.
void home_view_did_mount(QWidget* home);

}  // namespace calderix::ui
