// Internal: the brute-force matcher's kernel launcher. Arguments are validated by the caller.
#pragma once

#include "lumaweave/cuda/gpumat.hpp"

namespace lumaweave {
namespace cuda {
namespace kernels {

// Longest descriptor the kernel takes, in floats.
constexpr int kKnnMaxDescriptor = 128;

// matches: 2 x query rows, CV_32SC(k), allocated by the caller.
void knnMatchL2(const GpuMat& query, const GpuMat& train, const GpuMat& mask, int k, GpuMat& matches,
                Stream& stream);

}  // namespace kernels
}  // namespace cuda
}  // namespace lumaweave
