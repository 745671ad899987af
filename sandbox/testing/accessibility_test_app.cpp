// A window with a label and a button that changes it, for the accessibility reader's test.

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("kavrel-accessibility-test-app");
  QWidget window;
  window.setWindowTitle("Accessibility test");
  auto* layout = new QVBoxLayout(&window);
  auto* label = new QLabel("Waiting");
  auto* button = new QPushButton("Press me");
  layout->addWidget(label);
  layout->addWidget(button);
  QObject::connect(button, &QPushButton::clicked, [&] {
    label->setText("Pressed");
    button->setEnabled(false);
  });
  window.show();
  return QApplication::exec();
}
