from ._lumaweave import (
    DetailedStitcher as DetailedStitcher,
    Error as Error,
    ImageStitcher as ImageStitcher,
    LiveCalibrator as LiveCalibrator,
    LiveStitcher as LiveStitcher,
    SURF as SURF,
    SURF_create as SURF_create,
    backend as backend,
    load_camera_params as load_camera_params,
    log_level as log_level,
    set_log_level as set_log_level,
)

__all__: list[str]
