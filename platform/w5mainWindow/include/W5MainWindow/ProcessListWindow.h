#pragma once

#include <W5MainWindow/w5mainWindow_export.h>

#include <QList>
#include <QPointer>
#include <QWidget>

class QVBoxLayout;
class W5Thread;

// One row per running process, with its progress and a Stop button.
class W5MAINWINDOW_EXPORT ProcessListWindow : public QWidget
{
    Q_OBJECT
public:
    explicit ProcessListWindow(QWidget* parent = nullptr);

    void addProcess(W5Thread* process);
    int processCount() const;

Q_SIGNALS:
    void processAdded();

private:
    void removeRow(QWidget* row);

    struct row_t
    {
        QPointer<W5Thread> process;
        QPointer<QWidget> widget;
    };
    QList<row_t> m_rows;
    QVBoxLayout* m_layout;
};
