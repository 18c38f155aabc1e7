// Placeholder entry until the main window lands: shows the product name and version.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel label("Calderix v26.01.10");
  label.resize(400, 120);
  label.show();
  return app.exec();
}
