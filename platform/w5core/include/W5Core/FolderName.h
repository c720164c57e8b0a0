#pragma once

namespace W5 {

// Kinds of standard folders resolved by zk_application::getFolderPath. Values are stored by callers.
enum FolderName : int {
    Calibrations = 0,
    ProjectFolder = 1,
    Images = 2,
    PointClouds = 3,
    GridClouds = 4,
    Meshes = 5,
    Orthophotos = 6,
    Flythroughs = 8,
    Exports = 9,
    Exchange = 10,
    RegistrationParameters = 16,
    Reports = 19,
    Blueprints = 20,
};

} // namespace W5
