// The device layer: GPU images, streams, raw memory and image operations.
#pragma once

#include "lumaweave/cuda/arithm.hpp"
#include "lumaweave/cuda/gpumat.hpp"
#include "lumaweave/cuda/host_mem.hpp"
#include "lumaweave/cuda/matcher.hpp"
#include "lumaweave/cuda/ops.hpp"
#include "lumaweave/cuda/runtime.hpp"
#include "lumaweave/cuda/stream.hpp"
#include "lumaweave/cuda/surf.hpp"
#include "lumaweave/cuda/warping.hpp"
