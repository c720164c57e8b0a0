#pragma once
// The items drawn over an orthophoto: the picture, the 2D measures with their handles, and the traces
// of cross sections. Scene units are image pixels, y downward.
#include "AlignedMeasure.h"
#include "AngleMeasure.h"
#include "AreaMeasure.h"
#include "BaseMeasure.h"
#include "DepthGrid.h"
#include "DepthMeasure.h"
#include "HighlightColor.h"
#include "HotSpot.h"
#include "LinearMeasure.h"
#include "OrthoPhotoImage.h"
#include "OrthoPhotoViewItem.h"
#include "SectionLine.h"
#include "VolumeMeasure.h"
