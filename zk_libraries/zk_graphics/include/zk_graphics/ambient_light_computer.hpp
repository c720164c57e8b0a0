#pragma once

namespace zk::graphics {

// Computes the ambient-light layer of a point cloud by sampling ray directions.
class ambient_light_computer
{
public:
    // The number of ray directions sampled.
    enum resolution_t : int { res_128 = 128, res_256 = 256, res_512 = 512 };
};

} // namespace zk::graphics
