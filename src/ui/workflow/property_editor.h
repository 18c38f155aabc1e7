#pragma once
// The right-hand panel of the editor: the selected node's icon, name and description, its
// label, and one control per config field of its type. Every edit is written into the
// node's settings at once; dependent settings from validate_config redraw the panel after
// the edit's own signal has returned.
#include <QFrame>
#include <QLabel>

#include <functional>
#include <memory>
#include <string>

#include "workflow/node_model.h"

class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace calderix::ui {

using workflow::Json;

class PropertyEditor : public QFrame {
  Q_OBJECT
 public:
  using NodeCallback = std::function<void(workflow::BaseNode& node)>;

  // `on_config_change` after every label or setting change; `on_label_change` after a label
  // change, to redraw the node's card.
  explicit PropertyEditor(NodeCallback on_config_change = {}, NodeCallback on_label_change = {},
                          QWidget* parent = nullptr);

  void set_node(std::shared_ptr<workflow::BaseNode> node);
  void clear();
  const std::shared_ptr<workflow::BaseNode>& selected_node() const { return node_; }
  // How many times the panel was built (tests see whether an edit redrew it).
  int build_count() const { return builds_; }
  // The control of a setting ("field_<name>"), or null.
  QWidget* field_widget(const std::string& name) const;

  // Reads a number field's text: empty text is 0; NaN, infinity, values out of range and
  // text that is no number give no value.
  static std::optional<double> parse_number(const QString& text);

 protected:
  // A change of language: the node type's name and description again; the fields stay as
  // they are (text being typed that is not stored yet included).
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void build_empty();
  void build_node();
  QWidget* build_field(const workflow::ConfigField& field, QWidget* parent);
  struct FieldBox;
  void add_json_editor(const FieldBox& b);
  void add_line_editor(const FieldBox& b);
  void add_textarea(const FieldBox& b);
  void add_number_editor(const FieldBox& b);
  void add_dropdown(const FieldBox& b);
  void add_path_picker(const FieldBox& b);
  void on_field_change(const std::string& name, const Json& value);
  void on_label_change(const QString& text);

  NodeCallback on_config_change_;
  NodeCallback on_label_change_;
  std::shared_ptr<workflow::BaseNode> node_;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  QLabel* type_name_ = nullptr;  // in content_, with the type's description
  QLabel* type_description_ = nullptr;
  bool rebuild_pending_ = false;
  int builds_ = 0;
};

}  // namespace calderix::ui
