#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QSplitter>
#include <QSplitterHandle>

// A splitter handle drawn as the grip of a toolbar by the current style.
class ZK_WIDGETS_EXPORT SplitterHandle : public QSplitterHandle
{
    Q_OBJECT

public:
    SplitterHandle(Qt::Orientation orientation, QSplitter* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class ZK_WIDGETS_EXPORT Splitter : public QSplitter
{
    Q_OBJECT

public:
    explicit Splitter(QWidget* parent = nullptr);
    explicit Splitter(Qt::Orientation orientation, QWidget* parent = nullptr);

protected:
    QSplitterHandle* createHandle() override;
};
