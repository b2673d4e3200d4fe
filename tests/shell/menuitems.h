#pragma once

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QMenu>
#include <QString>
#include <QStringList>

// A menu as assistive tools see it: its items' names, and an item pressed through its interface.

// The menu item named name, pressed as an assistive tool presses it; false when the menu has no
// such item or it is not enabled.
inline bool pressItem(QMenu* menu, const QString& name) {
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(menu);
  if (!node) return false;
  for (int i = 0; i < node->childCount(); ++i) {
    QAccessibleInterface* item = node->child(i);
    if (!item || item->text(QAccessible::Name) != name) continue;
    if (item->state().disabled) return false;
    item->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    return true;
  }
  return false;
}

inline QStringList itemNames(QMenu* menu) {
  QStringList names;
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(menu);
  for (int i = 0; node && i < node->childCount(); ++i) names << node->child(i)->text(QAccessible::Name);
  return names;
}

