/*
 * Shows a row with a text, a progress bar and a Stop button for each thread passed to addProcess.
 * The thread's signals update the row and finally remove it, while Stop asks the thread to cancel
 * and leaves the row until it ends.
 */
#include <W5MainWindow/ProcessListWindow.h>

#include <W5Core/Thread.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

ProcessListWindow::ProcessListWindow(QWidget* parent)
    : QWidget(parent)
    , m_layout(new QVBoxLayout(this))
{
    m_layout->addStretch(1);
}

int ProcessListWindow::processCount() const
{
    int n = 0;
    for (const row_t& r : m_rows)
        n += r.widget ? 1 : 0;
    return n;
}

void ProcessListWindow::addProcess(W5Thread* process)
{
    if (!process)
        return;
    for (const row_t& r : m_rows)
        if (r.process == process && r.widget)
            return;
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    const QString text = process->progressText().isEmpty() ? process->objectName() : process->progressText();
    auto* label = new QLabel(text, row);
    auto* bar = new QProgressBar(row);
    bar->setRange(0, 100);
    auto* stop = new QPushButton(tr("Stop"), row);
    layout->addWidget(label, 1);
    layout->addWidget(bar, 1);
    layout->addWidget(stop);
    // The last layout entry is the stretch, so rows go in before it: with two rows the count is 3
    // and the new row gets index 2.
    m_layout->insertWidget(m_layout->count() - 1, row);
    m_rows.append({ process, row });

    QPointer<W5Thread> guarded(process);
    // Queued, so that the widgets are touched in their own thread and not in the worker.
    connect(process, &W5Thread::updateProgress, bar, &QProgressBar::setValue, Qt::QueuedConnection);
    connect(process, &W5Thread::startProcess, label, &QLabel::setText, Qt::QueuedConnection);
    connect(stop, &QPushButton::clicked, row, [guarded] {
        if (guarded)
            guarded->cancelProcess();
    });
    const auto remove = [this, row] { removeRow(row); };
    connect(process, &W5Thread::processFinish, row, remove, Qt::QueuedConnection);
    connect(process, &QThread::finished, row, remove, Qt::QueuedConnection);
    connect(process, &QObject::destroyed, row, remove);
    Q_EMIT processAdded();
}

void ProcessListWindow::removeRow(QWidget* row)
{
    // Several end signals may arrive for one row. A repeated call finds no entry, and a second
    // deleteLater() does no harm.
    for (int i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].widget == row) {
            m_rows.removeAt(i);
            break;
        }
    }
    row->deleteLater();
}
