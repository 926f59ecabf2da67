#pragma once
// The picture shown while a source sends a format that no codec accepts: a 1920 x 1080
// Quorvex picture in the "QVX2" form.

#include <cstddef>
#include <cstdint>

namespace qiv::reference::recv {

const uint8_t* placeholder_picture();
std::size_t placeholder_picture_size();

}  // namespace qiv::reference::recv
