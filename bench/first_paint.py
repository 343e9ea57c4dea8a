"""When a process's first window is on the screen: mapped, and showing more
than one colour, as the X server holds its pixels.

A new window shows one flat colour (its background) until the page is drawn
into it, so the first moment its pixels are not all alike is the first paint
of the page. Its pixels are read when the X Damage extension reports drawing
into it, and at least every 50 ms besides (the server does not report every
frame a web view presents), and then only on rows 12 pixels apart (a page's
first paint has text, a button or a mark taller than that), so the watching
costs the measured programs little.

Plain libX11 and libXdamage through ctypes; nothing to install.
"""
import ctypes
import ctypes.util
import time

_MAP_STATE_VIEWABLE = 2
_Z_PIXMAP = 2
_ALL_PLANES = 0xFFFFFFFF
_DAMAGE_REPORT_NON_EMPTY = 3
_ROW_STEP = 12
_RECHECK_SECONDS = 0.05


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int),
                ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class _XEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("pad", ctypes.c_long * 24)]


_ErrorHandler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
# A window may go while it is asked about; such errors are not ours to end on.
_ignore_errors = _ErrorHandler(lambda display, error: 0)


def _load():
    x = ctypes.CDLL(ctypes.util.find_library("X11"))
    damage = ctypes.CDLL(ctypes.util.find_library("Xdamage"))
    ulong, ptr = ctypes.c_ulong, ctypes.c_void_p
    x.XOpenDisplay.restype = ptr
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ulong
    x.XDefaultRootWindow.argtypes = [ptr]
    x.XInternAtom.restype = ulong
    x.XInternAtom.argtypes = [ptr, ctypes.c_char_p, ctypes.c_int]
    x.XGetWindowProperty.argtypes = [ptr, ulong, ulong, ctypes.c_long, ctypes.c_long,
                                     ctypes.c_int, ulong, ctypes.POINTER(ulong),
                                     ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ulong),
                                     ctypes.POINTER(ulong), ctypes.POINTER(ptr)]
    x.XGetWindowAttributes.argtypes = [ptr, ulong, ctypes.POINTER(_XWindowAttributes)]
    x.XGetImage.restype = ctypes.POINTER(_XImage)
    x.XGetImage.argtypes = [ptr, ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                            ctypes.c_uint, ulong, ctypes.c_int]
    x.XFree.argtypes = [ptr]
    x.XPending.argtypes = [ptr]
    x.XNextEvent.argtypes = [ptr, ctypes.POINTER(_XEvent)]
    x.XSync.argtypes = [ptr, ctypes.c_int]
    x.XCloseDisplay.argtypes = [ptr]
    x.XSetErrorHandler(_ignore_errors)
    damage.XDamageQueryExtension.argtypes = [ptr, ctypes.POINTER(ctypes.c_int),
                                             ctypes.POINTER(ctypes.c_int)]
    damage.XDamageCreate.restype = ulong
    damage.XDamageCreate.argtypes = [ptr, ulong, ctypes.c_int]
    damage.XDamageSubtract.argtypes = [ptr, ulong, ulong, ulong]
    damage.XDamageDestroy.argtypes = [ptr, ulong]
    return x, damage


class FirstPaint:
    """Watches for the first painted window of one process; call poll() often."""

    def __init__(self, pid):
        self.pid = pid
        self.x, self.xdamage = _load()
        self.display = self.x.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("no X display to watch windows on")
        self.root = self.x.XDefaultRootWindow(self.display)
        self.client_list = self.x.XInternAtom(self.display, b"_NET_CLIENT_LIST", 0)
        self.wm_pid = self.x.XInternAtom(self.display, b"_NET_WM_PID", 0)
        event_base, error_base = ctypes.c_int(), ctypes.c_int()
        if not self.xdamage.XDamageQueryExtension(self.display, ctypes.byref(event_base),
                                                  ctypes.byref(error_base)):
            raise RuntimeError("the X server has no Damage extension")
        self.damage_notify = event_base.value
        self.window = None
        self.damage = None
        self.mapped = False
        self.drawn = False
        self.checked = 0.0

    def close(self):
        if self.damage:
            self.xdamage.XDamageDestroy(self.display, self.damage)
        self.x.XCloseDisplay(self.display)

    def _property(self, window, atom):
        kind, width, count, after = (ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(),
                                     ctypes.c_ulong())
        data = ctypes.c_void_p()
        if self.x.XGetWindowProperty(self.display, window, atom, 0, 4096, 0, 0,
                                     ctypes.byref(kind), ctypes.byref(width),
                                     ctypes.byref(count), ctypes.byref(after),
                                     ctypes.byref(data)) != 0 or not data.value:
            return []
        values = []
        if width.value == 32:
            values = list((ctypes.c_ulong * count.value).from_address(data.value))
        self.x.XFree(data)
        return values

    def _find_window(self):
        for window in self._property(self.root, self.client_list):
            if self._property(window, self.wm_pid)[:1] == [self.pid]:
                return window
        return None

    def _attributes(self):
        attributes = _XWindowAttributes()
        if not self.x.XGetWindowAttributes(self.display, self.window, ctypes.byref(attributes)):
            return None
        return attributes

    def _shows_more_than_one_colour(self, attributes):
        first = None
        for y in range(_ROW_STEP // 2, attributes.height, _ROW_STEP):
            image = self.x.XGetImage(self.display, self.window, 0, y, attributes.width, 1,
                                     _ALL_PLANES, _Z_PIXMAP)
            if not image:
                return False
            row = image.contents
            pixel = row.bits_per_pixel // 8
            line = ctypes.string_at(row.data, row.bytes_per_line)[:attributes.width * pixel]
            self.x.XFree(row.data)
            self.x.XFree(image)
            first = first or line[:pixel]
            if line != first * attributes.width:
                return True
        return False

    def poll(self):
        """(mapped, painted): whether the window has been mapped and painted by now."""
        if self.window is None:
            self.window = self._find_window()
            if self.window is None:
                return False, False
            self.damage = self.xdamage.XDamageCreate(self.display, self.window,
                                                     _DAMAGE_REPORT_NON_EMPTY)
            self.x.XSync(self.display, 0)
            self.drawn = True  # whatever was drawn before the watch began
        event = _XEvent()
        while self.x.XPending(self.display):
            self.x.XNextEvent(self.display, ctypes.byref(event))
            if event.type == self.damage_notify:
                self.drawn = True
        attributes = self._attributes()
        if attributes is None:
            return self.mapped, False
        self.mapped = self.mapped or attributes.map_state == _MAP_STATE_VIEWABLE
        due = time.monotonic() - self.checked >= _RECHECK_SECONDS
        if not self.mapped or not (self.drawn or due):
            return self.mapped, False
        self.checked = time.monotonic()
        # Re-arm the report before looking, so drawing from now on is told again.
        self.drawn = False
        self.xdamage.XDamageSubtract(self.display, self.damage, 0, 0)
        self.x.XSync(self.display, 0)
        return True, self._shows_more_than_one_colour(attributes)
