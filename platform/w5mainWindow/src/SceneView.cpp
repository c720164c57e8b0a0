#include <W5MainWindow/SceneView.h>

#include <zk_graphics/gl_widget.hpp>

#include <QVBoxLayout>

SceneView::SceneView(TreeItemModel* model, QWidget* parent)
    : QWidget(parent)
    , m_glWidget(new zk::graphics::gl_widget(model, this))
{
    setObjectName(QStringLiteral("SceneView"));
    m_glWidget->setObjectName(QStringLiteral("glScene"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_glWidget);
}

SceneView::~SceneView() = default;
