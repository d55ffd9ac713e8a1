#pragma once

#include <QString>

class QAction;
class QWidget;

namespace platform {

// Names a control for assistive technology and for tests: the component name becomes its object
// name and accessible description; its accessible name is the label given, otherwise its caption
// (button text, group box title, label text), otherwise the component name. A form that is a
// plain widget, not a main window or dialog, is read out as a window.
void describe(QWidget *control, const char *componentName, const QString &label = {});

// Menu items (and the title items of menus) are read out by their text and found by their
// component name, which becomes the object name and the accessible description.
void describe(QAction *action, const char *componentName);

} // namespace platform
