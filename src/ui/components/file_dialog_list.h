#pragma once
// Qt's own file dialog speaks the studio's language in its list too: Qt formats a file's size
// and date with the system's locale and takes its type from the system's MIME descriptions,
// so under Vietnamese they stayed English. Each file dialog the studio shows (Qt's static
// functions included) gets a list model that says them in the studio's language, sorts by
// Type in the order of the types it shows, and its columns are sized to what they hold.
class QEvent;
class QObject;

namespace calderix::ui {

// Called for every event the application delivers: a file dialog being shown gets its list
// model once. Cheap for every other event.
void speak_in_file_dialog(QObject* receiver, QEvent* event);

}  // namespace calderix::ui
