#pragma once

// Every item class of the project tree.
#include <W5Db/Items/CameraItems.h>
#include <W5Db/Items/EntityItems.h>
#include <W5Db/Items/FrameItems.h>
#include <W5Db/Items/GroupItems.h>
#include <W5Db/Items/MeasureItems.h>
#include <W5Db/Items/ModelItems.h>
#include <W5Db/Items/ShapeItems.h>
#include <W5Db/Items/TrajectoryItems.h>
#include <W5Db/TreeItem.h>
