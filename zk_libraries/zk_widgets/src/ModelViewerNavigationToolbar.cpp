/*
 * Builds the strip's controls and keeps them in step with the viewer. Most controls are wired
 * straight to the viewer's slots, while the page switch passes through switchView. In the other
 * direction modelWasSet leads to updateModel and modelViewChanged to updateNavigation, and both
 * read the state afresh from the viewer. The child controls do not exist until setModelViewer has
 * run, so setTitle, updateModel and updateNavigation test a pointer first.
 */
#include "ModelViewerNavigationToolbar.h"

#include "ModelViewer.h"
#include "PointCloudComboBoxMenu.h"

#include <W5Db/Items.h>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

ModelViewerNavigationToolbar::ModelViewerNavigationToolbar(ModelViewer* viewer, QWidget* parent)
    : ModelViewerNavigationToolbar(parent)
{
    // The delegated constructor has already disabled the strip, so the enabled state worked out in
    // here is the one that lasts.
    setModelViewer(viewer);
}

ModelViewerNavigationToolbar::ModelViewerNavigationToolbar(QWidget* parent)
    : QWidget(parent)
{
    setFixedHeight(40);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setEnabled(false);
}

// Expects a non-null viewer. The bar is built before updateModel runs, because updateModel writes
// to the controls that buildNavigationBar creates.
void ModelViewerNavigationToolbar::setModelViewer(ModelViewer* viewer)
{
    m_viewer = viewer;
    connect(m_viewer, &ModelViewer::modelWasSet, this, &ModelViewerNavigationToolbar::updateModel);
    connect(m_viewer, &ModelViewer::modelViewChanged, this, &ModelViewerNavigationToolbar::updateNavigation);
    buildNavigationBar();
    updateModel();
}

void ModelViewerNavigationToolbar::setTitle(const QString& text)
{
    // Before setModelViewer there is no label, and the text is dropped rather than kept for later.
    if (m_title != nullptr)
        m_title->setText(text);
}

void ModelViewerNavigationToolbar::buildNavigationBar()
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("titleLabel"));
    layout->addWidget(m_title);

    m_switch_view_button = new QPushButton(tr("2D View"), this);
    m_switch_view_button->setObjectName(QStringLiteral("switchViewButton"));
    m_switch_view_button->setFixedHeight(40);
    m_switch_view_button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    connect(m_switch_view_button, &QPushButton::clicked, this, &ModelViewerNavigationToolbar::switchView);
    layout->addWidget(m_switch_view_button);

    m_color_layer_menu = new PointCloudComboBoxMenu(this);
    m_color_layer_menu->setObjectName(QStringLiteral("colorLayerMenu"));
    // Disabled in its own right, so enabling the whole strip does not enable the menu; updateModel
    // does that once it has a cloud to show.
    m_color_layer_menu->setEnabled(false);
    m_color_layer_menu->comboBox()->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The combo index is handed on unchanged as the layer index. Qt reports -1 when a combo box
    // becomes empty, so the viewer's slot can receive that value too.
    connect(m_color_layer_menu->comboBox(), qOverload<int>(&QComboBox::currentIndexChanged), m_viewer,
        &ModelViewer::setColorLayer);
    connect(m_color_layer_menu, &PointCloudComboBoxMenu::updateColor, this, &ModelViewerNavigationToolbar::updateModel);
    layout->addWidget(m_color_layer_menu);

    layout->addItem(new QSpacerItem(20, 40, QSizePolicy::Expanding, QSizePolicy::Minimum));

    m_navigation_modes = new QWidget(this);
    m_navigation_modes->setObjectName(QStringLiteral("navigationModes"));
    auto* modes = new QHBoxLayout(m_navigation_modes);
    modes->setContentsMargins(0, 0, 0, 0);
    modes->addWidget(new QLabel(tr("Navigation Modes"), m_navigation_modes));
    // Makes one square icon button wired to a viewer slot. Buttons appear in the order of the
    // calls below.
    auto iconButton = [this, modes](const char* icon, const char* name, void (ModelViewer::*slot)()) {
        auto* button = new QPushButton(QIcon(QString::fromLatin1(icon)), QString(), m_navigation_modes);
        button->setObjectName(QString::fromLatin1(name));
        button->setFixedSize(40, 40);
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        button->setIconSize(QSize(32, 32));
        connect(button, &QPushButton::clicked, m_viewer, slot);
        modes->addWidget(button);
    };
    iconButton(":/images/BubbleView.png", "bubbleViewButton", &ModelViewer::setBubbleView);
    iconButton(":/images/DefaultView.png", "pivotViewButton", &ModelViewer::setPivotView);
    iconButton(":/images/MapView.png", "mapViewButton", &ModelViewer::setMapView);
    modes->addSpacing(20);
    iconButton(":/images/plus.png", "increasePointSizeButton", &ModelViewer::increasePointSize);
    iconButton(":/images/minus.png", "decreasePointSizeButton", &ModelViewer::decreasePointSize);
    layout->addWidget(m_navigation_modes);
}

void ModelViewerNavigationToolbar::updateSwitchButtonState()
{
    // The text names the page on show, not the page a click leads to.
    m_switch_view_button->setText(m_viewer->is2DView() ? tr("2D View") : tr("3D View"));
}

void ModelViewerNavigationToolbar::updateNavigation()
{
    if (m_viewer == nullptr)
        return;
    m_switch_view_button->setEnabled(m_viewer->has2DView());
    m_navigation_modes->setVisible(!m_viewer->is2DView());
    updateSwitchButtonState();
}

void ModelViewerNavigationToolbar::updateModel()
{
    if (m_viewer == nullptr)
        return;
    setEnabled(m_viewer->model() != nullptr);
    updateNavigation();
    // The cast gives null for a missing model as well as for another type, so neither reaches the
    // menu.
    if (auto* cloud = qobject_cast<UnstructuredPointCloudItem*>(m_viewer->model())) {
        m_color_layer_menu->setModel(cloud);
        m_color_layer_menu->setEnabled(true);
    }
}

void ModelViewerNavigationToolbar::switchView()
{
    m_viewer->set2DView(!m_viewer->is2DView());
    // Refreshes directly, so the strip is right whether or not the page change made the viewer
    // signal.
    updateNavigation();
}
