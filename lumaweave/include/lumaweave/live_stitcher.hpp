// Real-time stitcher of the two-camera rig.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "lumaweave/cuda/gpumat.hpp"
#include "lumaweave/fast_warpers.hpp"
#include "lumaweave/handover_queue.hpp"

namespace cv {
namespace detail {
class CudaGraphCutSeamFinder;
}  // namespace detail
}  // namespace cv

namespace lumaweave {

class ExposureCompensator;
class FastBlender;
namespace detail {
class SeamlessComposer;
}  // namespace detail

class LiveStitcher {
 public:
  // Configuration of a stitcher, read from the JSON settings document the host hands over.
  // Every stitcher keeps its own copy; changing a Settings object later does not affect a
  // stitcher built from it.
  struct Settings {
    std::string camera_info;                // "cameras_info": camera info file (JSON form); empty: no undistortion
    std::string camera_params;              // "cameras_calib": camera parameter file
    std::string warp_type = "spherical";    // "warping_mode": "plane", "spherical" or "cylindrical"
    std::string expos_comp_type = "no";     // "expos_comp_mode"
    int expos_comp_nr_feeds = 3;            // "expos_comp_nr_feeds"
    int expos_comp_nr_filtering = 3;        // "expos_comp_nr_filter"
    int expos_comp_block_size = 32;         // "expos_comp_block_size"
    double expos_comp_scale = -1;           // "expos_comp_scale"
    int expos_comp_interval = 1800;         // "expos_comp_interval"
    std::string seam_type = "no";           // "seam_find_mode"
    int seam_find_iterations = 10;          // "seamFindIter"
    int seam_find_terminal_cost = 10000000; // "seamFindTermCost"
    int seam_find_window_min = 9;           // "seamFindWindowMin"
    int seam_find_window_max = 23;          // "seamFindWindowMax"
    int seam_find_bad_penalty = 10000000;   // "seamFindBadPenalty"
    int seam_find_gap_width = 5;            // "seamFindGapWidth"
    double seam_scale = 0.1;                // "seamFindScale"
    std::string blend_type = "no";          // "blending_mode": "no" or "multiband"
    int blend_margin = 10;                  // "seamFindMargin"
    int num_bands = 5;                      // "num_bands"
    int buffer_size = 4;                    // no key: frame buffers of the asynchronous pipeline

    // "seamFindMaxBfs": breadth-first search budget per window pixel of the seam finder.
    // Kept after the documented members so their order stays as it always was. 0 means
    // "not given": the document did not set it and a seam finder should use its own budget.
    double seam_find_max_bfs = 0;

    // "fused_warping": undistortion and projection composed into one table per camera at
    // preparation, so each output pixel is resampled once instead of twice (sharper, and half
    // the memory traffic). Off: the two resamplings of earlier versions, pixel for pixel.
    bool fused_warping = false;

    // "seamless": the exposure compensation, seam finding and blending the settings name
    // ("expos_comp_mode", "seam_find_mode", "blending_mode" and their parameters) run on every
    // frame. Off: the hard cut in the middle of the overlap, pixel for pixel as before.
    bool seamless = false;

    // "seamFindTemporal": what the seam pays per column it leaves the previous frame's seam, as the
    // foreground level (0-255, four times the grey-level change since the last frame) whose cut
    // costs as much; it holds still where nothing moves. 0: off; at most 1000000.
    int seam_find_temporal = 8;

    // Builds the settings from the JSON text itself (not a file path). An empty text gives
    // the defaults. Text that is not JSON throws Json::RuntimeError; a value of the wrong kind
    // throws Json::LogicError.
    explicit Settings(const std::string& config);
    Settings(const Settings&) = default;
    Settings& operator=(const Settings&) = default;
    ~Settings() = default;

    // Ten "name: value" lines summarising the settings that matter at run time.
    std::string to_string() const;
  };

  // One frame pair in flight through the asynchronous pipeline. The pipeline works in RGBA
  // from end to end: frames are remapped as fed, and only fetch converts to BGR.
  struct FrameBuffer {
    uint64_t frame_id = 0;
    uint64_t timestamp = 0;
    std::vector<cuda::GpuMat> input_images;   // per camera, RGBA (alpha made opaque)
    std::vector<cuda::GpuMat> warped_images;  // per camera, for the stages that need whole warped images
    cuda::GpuMat output_image;                // stitched, RGBA, output size
    uint64_t generation = 0;                  // the pipeline run that owns the buffer
    // Recorded after each stage's work on its stream; the next stage's stream waits for it, so
    // stages hand over on the device without the host waiting.
    cuda::Event ready{cuda::Event::DISABLE_TIMING};
  };

  // Receives each stitched image (RGBA, owned by the stitcher and overwritten by the next
  // frame) and its timestamp, on the output thread. It must not prepare or destroy the stitcher.
  using callback_t = std::function<void(cuda::GpuMat&, uint64_t)>;

  explicit LiveStitcher(const Settings& settings);
  ~LiveStitcher();
  LiveStitcher(const LiveStitcher&) = delete;
  LiveStitcher& operator=(const LiveStitcher&) = delete;

  // Loads the camera files and builds the geometry for frames of input_size (only when the
  // size changed or the last preparation failed), then switches the pipeline on or off.
  // Failures throw std::runtime_error (or OpenCV's exception); the stitcher then refuses
  // frames until a preparation completes.
  void prepare(const cv::Size& input_size, bool enable_async);

  // Stitches one BGR frame per camera; false (and an ERROR record) when refused. The work goes
  // on the stream; with the null stream the result is complete when the call returns.
  bool process(const std::vector<cuda::GpuMat>& in_images, cuda::GpuMat& out_image,
               cuda::Stream& stream = cuda::Stream::Null());

  // Hands one RGBA frame per camera to the pipeline; blocks while every buffer is busy. The
  // conversion of the frames goes on the stream; with the null stream the frames may be reused
  // when the call returns.
  bool feed(const std::vector<cuda::GpuMat>& in_images, uint64_t timestamp,
            cuda::Stream& stream = cuda::Stream::Null());
  // Takes the oldest stitched frame (BGR) without waiting; false when none is ready.
  bool fetch(cuda::GpuMat& out_image, uint64_t& timestamp);

  void set_output_callback(const callback_t& callback) { _output_callback = callback; }
  cv::Size output_size() { return _output_size; }

  // Seamless mode: the output rect where seams are found and images blended, and after each
  // process call the seam of that frame (per camera, CV_8UC1 over the blended rect, non-zero
  // where the camera's pixels were taken). Empty in the other modes; while the pipeline runs
  // the masks belong to its threads.
  cv::Rect blended_rect() const;
  const std::vector<cuda::GpuMat>& seam_masks() const;

 private:
  using BufferPtr = std::shared_ptr<FrameBuffer>;

  void prepare_undistortion();
  void prepare_warping();
  void prepare_frame_tables();
  void enable_async_processing();
  void disable_async_processing();

  // Remaps each camera's frame straight into its output rectangle of output_image (created
  // when its size or type differ) and clears the pixels no camera covers. border: the value
  // of pixels outside a camera's view (opaque black in RGBA).
  void render_frame(const std::vector<cuda::GpuMat>& in_images, cuda::GpuMat& output_image,
                    const cv::Scalar& border, cuda::Stream& stream);
  // The image camera i's tables sample: its frame, or in two-pass mode its undistorted frame,
  // which undistort_camera makes (once per frame) and camera_source then returns.
  const cuda::GpuMat& undistort_camera(int i, const std::vector<cuda::GpuMat>& in_images, const cv::Scalar& border,
                                       cuda::Stream& stream);
  const cuda::GpuMat& camera_source(int i, const std::vector<cuda::GpuMat>& in_images) const;
  // Seamless mode: exposure, seam and blending stages; render_frame leaves the blended rect to them.
  void prepare_seamless();
  // The two cameras' pixels of the blended rect (their whole warped images are never made).
  void render_strips(const std::vector<cuda::GpuMat>& in_images, std::vector<cuda::GpuMat>& strips,
                     const cv::Scalar& border, cuda::Stream& stream);
  // Before render_frame: the exposure stage's gains for this frame (render_frame applies them).
  void begin_seamless_frame(const std::vector<cuda::GpuMat>& in_images, uint64_t frame_index, cuda::Stream& stream);
  void seamless_frame(std::vector<cuda::GpuMat>& strips, cuda::GpuMat& output_image, cuda::Stream& stream);
  void warping_thread();
  void stitching_thread();
  void output_thread();
  void recycle(const BufferPtr& buffer);

  Settings _settings;
  int _num_cameras;
  uint64_t _frame_count;
  cv::Size _input_size;
  cv::Size _output_size;
  cuda::GpuMat _output_image;
  cv::Ptr<UndistortWarper> _undistorter;
  cv::Rect _undistorted_roi;
  std::vector<cuda::GpuMat> _undistorted_images;
  std::vector<cv::Ptr<ProjectWarper>> _warpers;
  std::vector<cv::Rect> _warped_rects;
  std::vector<cv::Point> _warped_corners;
  std::vector<cv::Size> _warped_sizes;
  std::vector<cv::Rect> _crop_rects;
  std::vector<cv::Rect> _output_rects;
  std::vector<cuda::GpuMat> _warped_masks;
  std::vector<cuda::GpuMat> _warped_images;
  // The frame tables, fixed point, built at preparation: per camera and per piece of its output
  // rect (the whole rect, or in the seamless mode the rect less the blended rect), where each
  // pixel samples the (undistorted) frame; with fused warping, the input frame itself.
  struct FramePiece {
    cv::Rect rect;  // output coordinates
    cuda::GpuMat map1, map2;
  };
  std::vector<std::vector<FramePiece>> _frame_pieces;
  cuda::GpuMat _undistort_map1;  // the undistortion in fixed point (two-pass mode)
  cuda::GpuMat _undistort_map2;
  std::vector<cv::Rect> _undistort_rois;  // per camera, the part of its undistorted frame the tables read
  std::vector<cv::Rect> _uncovered_rects;  // output areas no camera writes

  // Seamless mode: the stages and their buffers live in the composer; the slots below point
  // at its stages (all empty otherwise).
  std::unique_ptr<detail::SeamlessComposer> _composer;
  cv::Ptr<ExposureCompensator> _compensator;
  cv::Ptr<cv::detail::CudaGraphCutSeamFinder> _seam_finder;
  cv::Ptr<FastBlender> _blender;
  std::vector<cuda::GpuMat> _blend_images;  // per camera, its pixels of the blended rect (process)

  std::atomic<bool> _async_processing;
  callback_t _output_callback;

  HandoverQueue<BufferPtr> _buffer_pool;
  HandoverQueue<BufferPtr> _input_queue;
  HandoverQueue<BufferPtr> _warped_queue;
  HandoverQueue<BufferPtr> _output_queue;
  std::thread _warping_thread;
  std::thread _stitching_thread;
  std::thread _output_thread;

  // Whether the geometry of _input_size is complete (false after a failed preparation).
  bool _prepared = false;
  // Incremented at each enabling; a buffer of an older run never re-enters the pipeline.
  std::atomic<uint64_t> _generation{0};
  // The callback the running output thread calls, fixed when the pipeline was enabled.
  callback_t _active_callback;

  // A stream per stage, so on a GPU the warping of one frame overlaps the stitching of the one
  // before; process and feed use their own when the caller gives the null stream, and wait once.
  cuda::Stream _process_stream;
  cuda::Stream _feed_stream;
  cuda::Stream _warp_stream;
  cuda::Stream _stitch_stream;
  cuda::Stream _output_stream;
};

}  // namespace lumaweave
