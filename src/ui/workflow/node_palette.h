#pragma once
// The left column of the editor: every node type of the registry grouped by category, in
// the registry's order; a tap on an entry adds a node of that type, custom types carry an
// edit button.
#include <QFrame>
#include <QPointer>

#include <functional>
#include <string>

#include "ui/components/widgets.h"
#include "workflow/node_registry.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace calderix::ui {

class NodePalette : public QFrame {
  Q_OBJECT
 public:
  using AddNode = std::function<void(const std::string& type_id)>;
  using EditNode = std::function<void(const std::string& type_id)>;

  NodePalette(workflow::NodeTypeSnapshotPtr types, AddNode on_add_node, EditNode on_edit_node = {},
              QWidget* parent = nullptr);

  // Shows these types (after the registry was rebuilt).
  void set_types(workflow::NodeTypeSnapshotPtr types);
  // Section headings and entry names as shown, for tests.
  QStringList section_titles() const;
  int entry_count() const;

  // "Description cut to 30 characters..." as an entry shows it.
  static QString short_description(const QString& description);

 protected:
  // A change of language: the entries again from the types, where the list stood.
  void changeEvent(QEvent* event) override;

 private:
  void build();

  // What a change of language writes again: each heading and entry with what it names.
  struct Shown {
    QPointer<QLabel> heading;
    std::string category;
    QPointer<ElidedLabel> name, description;
    std::shared_ptr<const workflow::NodeTypeInfo> info;
  };
  std::vector<Shown> shown_;
  workflow::NodeTypeSnapshotPtr types_;
  AddNode on_add_node_;
  EditNode on_edit_node_;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  QVBoxLayout* column_ = nullptr;
};

}  // namespace calderix::ui
