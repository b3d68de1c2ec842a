"""tolvane_anpr: automatic number-plate recognition for still images."""
from tolvane_anpr._version import __version__

__all__ = ["__version__"]

# The recognition entry points and model factories are re-exported here as their modules exist.
_REEXPORTS = (
    ("tolvane_anpr.tolvane_anpr_d_v17", "tl_anpr_detector_v17"),
    ("tolvane_anpr.tolvane_anpr_r_v17", "tl_anpr_ocr_v17"),
    ("tolvane_anpr.tolvane_anpr_mmc_local", "tl_anpr_mmc_local"),
    ("tolvane_anpr.tolvane_anpr_sdk", "tolvane_anpr_from_cv2"),
    ("tolvane_anpr.tolvane_anpr_sdk", "tolvane_anpr_from_image_file"),
)


def _reexport():
    import importlib

    for module_name, name in _REEXPORTS:
        try:
            module = importlib.import_module(module_name)
        except ModuleNotFoundError as exc:
            if exc.name != module_name:
                raise
            continue
        globals()[name] = getattr(module, name)
        __all__.append(name)


_reexport()
del _reexport
