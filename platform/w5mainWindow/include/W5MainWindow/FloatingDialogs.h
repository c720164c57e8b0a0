#pragma once

#include <W5MainWindow/w5mainWindow_export.h>

#include <QDialog>
#include <QObject>

// A dialog that floats over the main window as a tool window.
class W5MAINWINDOW_EXPORT IFloatingDialog : public QDialog
{
    Q_OBJECT
public:
    // Without a parent the active main window is taken.
    explicit IFloatingDialog(QWidget* parent = nullptr);
    ~IFloatingDialog() override;
};

// Makes floating dialogs of one kind; plug-ins publish their factories.
class W5MAINWINDOW_EXPORT IFloatingDialogFactory : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~IFloatingDialogFactory() override;
    virtual IFloatingDialog* createDialog() = 0;
};

// Makes the dialog that georeferences scans; mode and the two scan indices are the caller's.
class W5MAINWINDOW_EXPORT IScanGeoreferencingDialogFactory : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~IScanGeoreferencingDialogFactory() override;
    virtual QDialog* createDialog(int mode, int first, int second, QWidget* parent = nullptr) = 0;
};
