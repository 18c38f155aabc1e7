#pragma once
// What a snack message is. The bar takes its colour from the kind (white text on it); the
// colours themselves live only inside the snack bar.
namespace calderix::ui {

enum class SnackKind {
  Plain,    // the card-coloured bar
  Success,
  Error,
  Warning,
  Info,     // the theme's blue
  Muted,    // nothing to do ("No workflow running")
  Caution,  // the editor's yellow: a refused step that loses nothing
  Exported, // the editor's violet: a workflow written to a file
  Imported, // the editor's indigo: a workflow read from a file
  Failure,  // the sheets' darker red
};

}  // namespace calderix::ui
