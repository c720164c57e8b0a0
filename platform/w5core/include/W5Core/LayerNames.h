#pragma once
// Names of the per-point attribute layers and keys of the import-option map, shared by every
// library and plug-in. Layer names compare case-sensitively. Four texts ("Timestamps", "HitCount",
// "Distance", "Confidence") exist both as a layer name and as an option key.
#include <QString>

namespace layername {
inline const QString REFLECTANCE = QStringLiteral("Reflectance");
inline const QString REFLECTANCE_3D = QStringLiteral("3D Reflectance");
inline const QString COLOR = QStringLiteral("Color");
inline const QString INCLINATION = QStringLiteral("Inclination");
inline const QString RADIUS = QStringLiteral("Radius");
inline const QString CONFIDENCE = QStringLiteral("Confidence");
inline const QString CURVATURE = QStringLiteral("Curvature");
inline const QString AMBIENT_LIGHT = QStringLiteral("AmbientLight");
inline const QString SUPERVOXEL = QStringLiteral("Supervoxel");
inline const QString ALTITUDES_ON_X_AXIS = QStringLiteral("Altitudes on X axis");
inline const QString ALTITUDES_ON_Y_AXIS = QStringLiteral("Altitudes on Y axis");
inline const QString ALTITUDES_ON_Z_AXIS = QStringLiteral("Altitudes on Z axis");
inline const QString RANGE = QStringLiteral("Range");
inline const QString GPS_TIME = QStringLiteral("GPSTime");
} // namespace layername

namespace layername::ambrel {
inline const QString CONFIDENCE = QStringLiteral("AMBREL_Confidence");
} // namespace layername::ambrel

namespace layername {
inline const QString RGB = QStringLiteral("RGB");
} // namespace layername

namespace layername::ambrel {
inline const QString RECOLORIZED = QStringLiteral("AMBREL_Recolorized");
inline const QString TIMESTAMPS = QStringLiteral("Timestamps");
inline const QString HIT_COUNT = QStringLiteral("HitCount");
inline const QString VOX_COUNT = QStringLiteral("VoxCount");
inline const QString DISTANCE = QStringLiteral("Distance");
inline const QString CHANGES = QStringLiteral("Changes");
inline const QString CLOSEST_CAM = QStringLiteral("AMBREL_Closestcam");
} // namespace layername::ambrel

namespace layername {
inline const QString CHANGES_THRESHOLD = QStringLiteral("Changes Threshold");
inline const QString SUPERVOXEL_MEDIAN_INSPECTION = QStringLiteral("Supervoxel median inspection");
inline const QString POS_NEG_CHANGES = QStringLiteral("Pos-Neg Changes");
inline const QString ABS_CHANGES = QStringLiteral("Abs Changes");
inline const QString CHANGES_REGIONS = QStringLiteral("Changes Regions");
} // namespace layername

// Keys of the QMap<QString, QVariant> that import operations take.
namespace importoption {
inline const QString IMPORT_IMAGES = QStringLiteral("ImportImages");
inline const QString IMPORT_MAPPED_COLOR = QStringLiteral("ImportMappedColor");
inline const QString SUBSAMPLING = QStringLiteral("Subsampling");
inline const QString SHOW_DIALOG = QStringLiteral("ShowDialog");
inline const QString DO_NOT_AUTO_TRIM = QStringLiteral("DoNotAutoTrim");
inline const QString SCALE = QStringLiteral("Scale");
inline const QString MIN_RANGE = QStringLiteral("MinRange");
inline const QString MAX_RANGE = QStringLiteral("MaxRange");
inline const QString MIXED_POINT_FILTERED = QStringLiteral("MixedPointFiltered");
inline const QString VERTICALLY_FLIP_GRID = QStringLiteral("VerticallyFlipGrid");
inline const QString HORIZONTALLY_FLIP_GRID = QStringLiteral("horizontally_flip_grid");
inline const QString NO_LAYERS = QStringLiteral("no_layers");
inline const QString PARAMETERS_ALREADY_SET = QStringLiteral("parameters_already_set");
inline const QString FIRST_ECHOES = QStringLiteral("first-echoes");
inline const QString LAST_ECHOES = QStringLiteral("last-echoes");
inline const QString MIDDLE_ECHOES = QStringLiteral("middle-echoes");
inline const QString SINGLE_ECHOES = QStringLiteral("single-echoes");
inline const QString SINGLE_MERGED_UPC = QStringLiteral("single-merged-upc");
inline const QString REORDER_ECHOES = QStringLiteral("ReorderEchoes");
inline const QString IMPORT_FOR_VTMMS = QStringLiteral("ImportForVTMMS");
inline const QString DOWNSAMPLE = QStringLiteral("Downsample");
inline const QString DARK_POINTS_FILTER_MAX_THRES = QStringLiteral("DarkPointsFilterMaxThres");
inline const QString DARK_POINTS_FILTER_OVER_RANGE = QStringLiteral("DarkPointsFilterOverRange");
inline const QString DARK_POINTS_FILTER_POW_FACTOR = QStringLiteral("DarkPointsFilterPowFactor");
inline const QString BORESIGHT = QStringLiteral("Boresight");
inline const QString NOT_COLORIZE_SCAN = QStringLiteral("NotColorizeScan");
inline const QString TIME_OFFSET = QStringLiteral("TimeOffset");
inline const QString TRAJECTORY_FILE = QStringLiteral("TrajectoryFile");
inline const QString APPLY_GPS = QStringLiteral("ApplyGPS");
inline const QString APPLY_INCLINOMETER = QStringLiteral("ApplyInclinometer");
inline const QString RECOMPUTE_GEOREF = QStringLiteral("RecomputeGeoref");
inline const QString MOBILE_DATA = QStringLiteral("MobileData");
inline const QString EXTERNAL_CAMERA = QStringLiteral("ExternalCamera");
inline const QString EXTERNAL_CAMERA_CALIBRATION = QStringLiteral("ExternalCameraCalibration");
inline const QString MIN_TEMPERATURE = QStringLiteral("minTemperature");
inline const QString MAX_TEMPERATURE = QStringLiteral("maxTemperature");
inline const QString EMISSIVITY = QStringLiteral("emissivity");
inline const QString DOT_PRODUCT_MERGE_SINGLE_FRAMES = QStringLiteral("DotProductMergeSingleFrames");
inline const QString DOT_PRODUCT_3D_DENSITY = QStringLiteral("DotProduct3Ddensity");
inline const QString SELECTED_SCANS = QStringLiteral("SelectedScans");
inline const QString IMPORT_OCTREE = QStringLiteral("ImportOctree");
inline const QString IMPORT_MARKERS = QStringLiteral("ImportMarkers");
inline const QString MAX_MESHING_ERROR = QStringLiteral("MaxMeshingError");
inline const QString MANY_MESHES = QStringLiteral("ManyMeshes");
inline const QString SELECTED_IFC_ENTITIES = QStringLiteral("SelectedIfcEntities");
inline const QString INCLUDE_SELECTED_ENTITIES = QStringLiteral("IncludeSelectedEntities");
inline const QString ROWS_COLUMN = QStringLiteral("rows column");
inline const QString COLUMNS_COLUMN = QStringLiteral("columns column");
inline const QString X_COLUMN = QStringLiteral("x column");
inline const QString Y_COLUMN = QStringLiteral("y column");
inline const QString Z_COLUMN = QStringLiteral("z column");
inline const QString RED_COLUMN = QStringLiteral("red column");
inline const QString GRAYSCALE = QStringLiteral("grayscale");
inline const QString BYTE_SCALE = QStringLiteral("byte scale");
inline const QString SCALING = QStringLiteral("scaling");
inline const QString WIDTH = QStringLiteral("width");
inline const QString HEIGHT = QStringLiteral("height");
inline const QString TIMESTAMPS = QStringLiteral("Timestamps");
inline const QString HIT_COUNT = QStringLiteral("HitCount");
inline const QString DISTANCE = QStringLiteral("Distance");
inline const QString CONFIDENCE = QStringLiteral("Confidence");
inline const QString LAYERS_TO_IMPORT = QStringLiteral("LayersToImport");
} // namespace importoption
