#pragma once
// A modal review of the nodes of a workflow that run code or programs, write files, send
// HTTP or drive the browser, each with the exact text it will run. The refusing button is
// the default, so Enter never runs what the user has not read.
#include <QString>

#include <vector>

#include "workflow/review/risky_nodes.h"

class QWidget;
class QVBoxLayout;

namespace calderix::ui {

// True only when the user pressed `accept_text`; an empty list is true without a dialog.
bool confirm_risky_nodes(QWidget* parent, const std::vector<workflow::RiskyNode>& nodes, const QString& title,
                         const QString& accept_text, const QString& reject_text);

// One block per node (title, reason, the detail text in a read-only monospace box), added
// to `column`; the review dialog of the editor shows the same blocks.
void add_risky_node_blocks(QVBoxLayout* column, QWidget* parent, const std::vector<workflow::RiskyNode>& nodes);

}  // namespace calderix::ui
