/*
 * Hands the parent to QWidget and defines the navigator base's virtual destructor.
 */
#include <W5MainWindow/BlueprintNavigator.h>

IBlueprintNavigator::IBlueprintNavigator(QWidget* parent)
    : QWidget(parent)
{ }

IBlueprintNavigator::~IBlueprintNavigator() = default;
