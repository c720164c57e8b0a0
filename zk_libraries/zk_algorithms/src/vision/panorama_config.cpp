/*
 * Defines the defaulted destructor and two setters that store their argument unchanged, whatever
 * its range.
 */
#include <zk_algorithms/vision/panorama_config.hpp>

namespace zk::vision {

panorama_config::~panorama_config() = default;

void panorama_config::set_real_setting(double value)
{
    real_setting = value;
}

void panorama_config::set_int_setting(int value)
{
    int_setting = value;
}

} // namespace zk::vision
