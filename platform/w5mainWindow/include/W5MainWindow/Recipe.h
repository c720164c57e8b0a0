#pragma once

#include <W5MainWindow/Factory.h>
#include <W5MainWindow/w5mainWindow_export.h>

#include <W5Db/TreeItem.h>

#include <QHash>
#include <QPointer>
#include <QWidget>

class ModelCommands;
class PropertyEditorWidget;
class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;
class TreeItemModel;

// A panel of the recipe window. The recipe window creates it without a parent, hosts it and keeps it.
class W5MAINWINDOW_EXPORT IBaseRecipyWidget : public QWidget
{
    Q_OBJECT
public:
    explicit IBaseRecipyWidget(QWidget* parent = nullptr);
    ~IBaseRecipyWidget() override;

    // The recipe window's "Use selection": the panel takes what it can from the project selection.
    // True when it took something.
    virtual bool itemAccepted();
    // Another panel replaces this one, or the panel closes: it lets go of what it holds.
    virtual void recipyWindowClosing();
    // recipyWindowClosing, then the panel is hidden.
    virtual void closeRecipyWindow();

    // Hides the panel; the recipe window then shows no panel.
    void hideMe();
    // Asks whether the thing already in the panel may be replaced; replace is true on Yes.
    void handleShapeAlreadyPresentInRecipy(const QString& what, bool& replace);

Q_SIGNALS:
    // The panel was hidden by hideMe or closeRecipyWindow.
    void recipyHidden();
};

// The "Recipes" dock's content: shows one recipe panel at a time.
class W5MAINWINDOW_EXPORT RecipeWindow : public QWidget
{
    Q_OBJECT
public:
    enum Recipy : int {
        OrthophotoEditor = 19,
        UCSEditor = 21,
        ReferenceMapFromMesh = 27,
        AmbrelSurveyEditor = 28,
        SendToAmbrel = 30,
        ChangeDetection = 32
    };
    Q_ENUM(Recipy)

    explicit RecipeWindow(QWidget* parent = nullptr);
    ~RecipeWindow() override;

    // Creates the panel of the key on first use (from RecipyWindowFactory), shows and raises it; the
    // panel shown before gets recipyWindowClosing first. Null, with a warning, when no creator is
    // registered for the key.
    IBaseRecipyWidget* showRecipy(Recipy key);
    // The panel shown; null when none is.
    IBaseRecipyWidget* currentRecipy() const;
    // The panel made for the key, shown or not; null before its first showRecipy.
    IBaseRecipyWidget* recipy(Recipy key) const { return m_panels.value(key); }
    // "Use selection": the shown panel's itemAccepted; false without a panel.
    bool useSelection();
    // "Close": the shown panel's closeRecipyWindow.
    void closeCurrent();

Q_SIGNALS:
    // A panel was shown; the dock shows itself.
    void recipyShown(IBaseRecipyWidget* panel);

private:
    void showNone();

    QHash<int, QPointer<IBaseRecipyWidget>> m_panels;
    QPointer<IBaseRecipyWidget> m_current;
    QStackedWidget* m_stack;
    QWidget* m_empty;
    QLabel* m_title;
    QPushButton* m_useSelection;
    QPushButton* m_close;
};

// The creators of recipe panels, one per key. One instance for the host and the plug-ins; usable
// from a plug-in's static initialisers, before any window exists.
class W5MAINWINDOW_EXPORT RecipyWindowFactory : public zk::utils::Factory<RecipeWindow::Recipy, IBaseRecipyWidget>
{
public:
    static RecipyWindowFactory& instance();

private:
    RecipyWindowFactory() = default;
};

// A drop area of a recipe panel that holds one project-tree item of one class. A drop from the
// project tree reports the first acceptable item by itemChanged; the owner binds it with setItem.
class W5MAINWINDOW_EXPORT RecipyDropWidget : public QWidget
{
    Q_OBJECT
public:
    explicit RecipyDropWidget(QWidget* parent = nullptr);

    void initialize(const QString& className, const QString& iconPath, const QString& text,
        ModelCommands* modelCommands, TreeItemModel* model, PropertyEditorWidget* properties);
    void setItem(TreeItem* item);
    // Null once the item is deleted.
    TreeItem* currentItem() const { return m_item; }
    // The item is of the accepted class (or a subclass).
    bool acceptsItem(const TreeItem* item) const;
    void clear();
    QString acceptedClassName() const { return m_className; }
    // The first item named by the drag data that this area accepts; null when none.
    TreeItem* acceptableItemOf(const class QMimeData* data) const;

Q_SIGNALS:
    void createButtonClicked();
    void clearButtonClicked();
    void itemChanged(TreeItem* item);

protected:
    void dragEnterEvent(class QDragEnterEvent* event) override;
    void dragMoveEvent(class QDragMoveEvent* event) override;
    void dropEvent(class QDropEvent* event) override;
    bool eventFilter(QObject* watched, class QEvent* event) override;

private:
    void showItem();

    QString m_className;
    QString m_text;
    QPointer<TreeItem> m_item;
    QPointer<TreeItemModel> m_model;
    QPointer<ModelCommands> m_modelCommands;
    QPointer<PropertyEditorWidget> m_properties;
    QMetaObject::Connection m_itemGone;
    QLabel* m_icon;
    QLabel* m_label;
    QToolButton* m_create;
    QToolButton* m_clear;
};
