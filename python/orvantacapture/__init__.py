"""libOrvantaCapture for Python: displays and frames through ctypes."""
