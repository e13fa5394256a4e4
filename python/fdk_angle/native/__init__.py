"""The ctypes bindings of the package's two shared objects: :mod:`.library`
(the backprojection library) and :mod:`.preparation` (the scan
preparation's resampling, filtering and file reads)."""
