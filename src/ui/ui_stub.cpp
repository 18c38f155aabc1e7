// Keeps the UI library non-empty until the first screen lands.
namespace calderix::ui {
int ui_library_anchor() { return 0; }
}  // namespace calderix::ui
