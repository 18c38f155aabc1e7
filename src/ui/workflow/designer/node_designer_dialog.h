#pragma once
// The custom node designer: writes, loads (from templates or existing definitions), saves
// and deletes custom node definitions. It only reads and deletes definition files; a
// finished definition goes to the caller's on_save, which writes it and rebuilds the
// palette. A save that fails keeps the dialog open with the error.
#include <QDialog>
#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ui/components/tr.h"
#include "workflow/node_model.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace calderix::ui {

struct NodeDesignerOptions {
  std::string folder;  // the custom node folder; empty: ~/.calderix/custom_nodes
  // Asked before a definition file is deleted; null: a question box.
  std::function<bool(QWidget* parent, const QString& id)> confirm_delete;
};

class NodeDesignerDialog : public QDialog {
  Q_OBJECT
 public:
  using Options = NodeDesignerOptions;

  // `on_save(definition)` may throw; its message is shown and the dialog stays open.
  NodeDesignerDialog(QWidget* parent, std::function<void(const workflow::Json&)> on_save,
                     std::optional<std::string> initial_node_id = std::nullopt, Options options = {});

  // Called with the id after a definition file was deleted.
  std::function<void(const std::string& id)> on_delete_callback;

  // Loads "template:<name>", "existing:<name>" or a bare name (templates first).
  void load_entry(const QString& key);
  void save_node();
  void delete_node();
  // The last error shown ("❌ ..."), empty when none.
  QString error_text() const;

  QComboBox* templates_box() const { return templates_; }
  QLineEdit* id_field() const { return id_; }
  QLineEdit* name_field() const { return name_; }
  QPlainTextEdit* description_field() const { return description_; }
  QLineEdit* icon_field() const { return icon_; }
  QComboBox* category_box() const { return category_; }
  QPlainTextEdit* inputs_field() const { return inputs_; }
  QPlainTextEdit* outputs_field() const { return outputs_; }
  QPlainTextEdit* config_field() const { return config_; }
  QPlainTextEdit* code_field() const { return code_; }
  QPushButton* delete_button() const { return delete_; }
  QPushButton* save_button() const { return save_; }
  QPushButton* cancel_button() const { return cancel_; }

 private:
  void build_form(QVBoxLayout* outer);
  void add_template_row(QVBoxLayout* col, QWidget* body);
  void add_basic_section(QVBoxLayout* col, QWidget* body);
  void add_io_section(QVBoxLayout* col, QWidget* body);
  void add_config_section(QVBoxLayout* col, QWidget* body);
  void add_code_section(QVBoxLayout* col, QWidget* body);
  void add_error_row(QVBoxLayout* outer);
  void add_actions(QVBoxLayout* outer);
  void fill_templates();
  void show_error(const Tr& message);
  std::filesystem::path templates_dir() const;

  std::function<void(const workflow::Json&)> on_save_;
  Options options_;
  std::filesystem::path folder_;
  std::optional<std::filesystem::path> loaded_path_;  // an existing definition, not a template

  QComboBox* templates_ = nullptr;
  QLineEdit* id_ = nullptr;
  QLineEdit* name_ = nullptr;
  QPlainTextEdit* description_ = nullptr;
  QLineEdit* icon_ = nullptr;
  QComboBox* category_ = nullptr;
  QPlainTextEdit* inputs_ = nullptr;
  QPlainTextEdit* outputs_ = nullptr;
  QPlainTextEdit* config_ = nullptr;
  QPlainTextEdit* code_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* delete_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

// A type id becomes a file name and the type stored in documents: [a-z0-9_]+ only.
bool valid_custom_type_id(const std::string& id);

}  // namespace calderix::ui
