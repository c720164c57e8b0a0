#pragma once
// "Open in orthophoto editor": the selected orthophoto or blueprint in the recipe window's editor.
#include <W5MainWindow/w5mainWindow_export.h>

#include <W5Db/Command.h>
#include <W5Db/Items.h>

#include <QPointer>

class RecipeWindow;

class W5MAINWINDOW_EXPORT OpenInOrthophotoEditorCommand : public zk::Command_OnlyOne<OrthophotoItem>
{
    Q_OBJECT
public:
    static constexpr const char* identifier_text = "lum.ui.actions.orthophoto.editor";

    explicit OpenInOrthophotoEditorCommand(RecipeWindow* recipes, QObject* parent = nullptr);
    void run() override;

private:
    QPointer<RecipeWindow> m_recipes;
};
