# The Windows executable: version information, icon and application manifest.
