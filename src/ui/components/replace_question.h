#pragma once
// Before the user's own action replaces a document that lives only in a screen's memory
// (cues generated or edited and not written, voiced segments not merged, a script not
// exported): one question naming what would go. Nothing is asked when nothing would be lost.
#include <QString>

class QWidget;

namespace calderix::ui {

// True to go on. `lost` names the work, `action` the button that replaces it. Unless `lost`
// itself says where the work is (`says_where`), the question adds that it is on no file.
bool confirm_replacing(QWidget* parent, const QString& lost, const QString& action, bool says_where = false);

}  // namespace calderix::ui
