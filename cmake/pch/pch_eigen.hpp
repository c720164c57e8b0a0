#pragma once
#include <Eigen/Core>
#include <Eigen/Geometry>
