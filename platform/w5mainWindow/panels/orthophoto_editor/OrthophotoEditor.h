#pragma once
// The orthophoto editor of the recipe window: one orthophoto or blueprint of the project in an
// OrthoPhotoView with its stored measures and cross sections, the measure tools and the dialogs
// around the view. Measures drawn here become project items under the orthophoto.
#include <W5MainWindow/Recipe.h>
#include <W5MainWindow/w5mainWindow_export.h>

#include <QPointer>
#include <QString>

#include <array>

class OrthoPhotoView;
class OrthophotoItem;
class PdfReport;
class QAction;
class QImage;
class QActionGroup;
class QLabel;
class QToolBar;
class QVBoxLayout;
class TreeItem;
class TreeItemModel;

namespace OrthoPhotoGraphicsItem {
class BaseMeasure;
}

class W5MAINWINDOW_EXPORT OrthophotoEditor : public IBaseRecipyWidget
{
    Q_OBJECT
public:
    explicit OrthophotoEditor(TreeItemModel* model, QWidget* parent = nullptr);
    ~OrthophotoEditor() override;

    // Registers the editor as the recipe window's panel 19 for the model's project, unless a
    // plug-in registered one of its own before.
    static void registerPanel(TreeItemModel* model);
    // Shows panel 19 and binds the item in it; null when the panel is missing or the item does not
    // bind. A panel of another class gets the item through its selection instead.
    static IBaseRecipyWidget* open(RecipeWindow* recipes, OrthophotoItem* item);

    // Shows the item's orthophoto with its measures and cross sections; false, with a logged
    // warning and an empty editor, when the item holds no orthophoto or its picture does not load.
    bool bindItem(OrthophotoItem* item);
    // Null when nothing is shown, and once the shown item left the project.
    OrthophotoItem* currentItem() const { return m_item; }
    OrthoPhotoView* view() const { return m_view; }
    // The tool bar action of the given object name ("tool.linear", "dialog.export", …); null for none.
    QAction* action(const QString& objectName) const;

    // Takes the first orthophoto or blueprint of the project selection.
    bool itemAccepted() override;
    void recipyWindowClosing() override;

    // The whole image with its measures written to the file; the format follows the suffix.
    bool exportImageTo(const QString& path);
    // The PDF of an accepted report dialog: titles, survey and processing lines, the screenshot when
    // asked for, the measures of the orthophoto and the notes. False when the file was not written.
    bool writeReport(PdfReport& dialog, const QImage& screenshot);

public Q_SLOTS:
    void openSettings();
    void exportImage();
    void openContrast();
    void openHistogram();
    void openReport();

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::array<QToolBar*, 3> bars() const { return { m_viewBar, m_tools, m_dialogs }; }
    // The hosting dock made wide and tall enough for a view of some use; the editor sets no minimum
    // size, which would stay with the recipe window's other panels.
    void widenDock();
    void makeView();
    void clearView();
    void addAction(QToolBar* bar, const QString& name, const QString& text, const QString& tip);
    void addTool(QToolBar* bar, int type, const QString& name, const QString& text);
    void updateActions();
    void measureFinished(OrthoPhotoGraphicsItem::BaseMeasure* measure);
    void measuresRemoved(const QList<TreeItem*>& items);
    void itemLeaving(TreeItem* item);
    QString proposedPath(const QString& suffix) const;
    QStringList measureLines() const;

    QPointer<TreeItemModel> m_model;
    QPointer<OrthophotoItem> m_item;
    OrthoPhotoView* m_view = nullptr;
    QVBoxLayout* m_layout;
    QLabel* m_title;
    QToolBar* m_viewBar;
    QToolBar* m_tools;
    QToolBar* m_dialogs;
    QActionGroup* m_toolGroup;
};
