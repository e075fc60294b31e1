"""The Calvendra thermal camera from Python: the sensor library's calibration
and temperature functions on numpy arrays (bit for bit the library's own
results), the live 32x24 far-infrared sensor on I2C, and recordings made by
``calvendra-tool capture``.

    import calvendra

    with calvendra.Sensor() as sensor:
        for frame in sensor.frames(10):
            print(frame.temperatures.max())    # 24x32 float32, degrees Celsius

The transport's lines about refused transfers ("I2C Read Error!") go to the
logger ``calvendra`` as warnings; the package prints nothing itself.
"""

import errno
import fcntl
import grp
import math
import numbers
import os
import weakref
from typing import Any, Callable, Iterator, List, NamedTuple, Optional, Tuple, Union

import numpy as np

from . import _calvendra as _lib
from ._calvendra import (
    EEPROM_WORDS,
    FRAME_WORDS,
    NO_PIXEL,
    PIXEL_COUNT,
    Calibration,
)
from ._errors import SensorBusy, SensorError, SensorTimeout
from ._version import __version__

__all__ = [
    "Calibration",
    "Damage",
    "EEPROM_WORDS",
    "FRAME_WORDS",
    "Frame",
    "NO_PIXEL",
    "PIXEL_COUNT",
    "Recording",
    "Sensor",
    "SensorBusy",
    "SensorError",
    "SensorTimeout",
    "SubPageRecord",
    "__version__",
    "bad_pixels_correction",
    "calculate_to",
    "extract_parameters",
    "get_image",
    "get_subpage_number",
    "get_ta",
    "get_vdd",
]

INVALID_FRAME = -8
# So help() and repr() name it where users find it (pickle finds it there too).
Calibration.__module__ = __name__
PathArgument = Union[str, os.PathLike]


# -- argument checks, the same for every function that takes the value --------

def _type_name(value: object) -> str:
    return type(value).__name__


def _is_real(value: object) -> bool:
    # float first: the abstract-class check costs most of a microsecond.
    return type(value) is float or (not isinstance(value, bool)
                                    and isinstance(value, numbers.Real))


def _checked_emissivity(value: Any) -> float:
    if not _is_real(value):
        raise TypeError(f"emissivity must be a number in (0, 1], not {_type_name(value)}")
    if not 0.0 < float(value) <= 1.0:
        raise ValueError(f"emissivity must be in (0, 1], not {value!r}")
    return float(value)


def _checked_temperature(name: str, value: Any) -> Optional[float]:
    if value is None:
        return None
    if not _is_real(value):
        raise TypeError(f"{name} must be a temperature in °C or None, not {_type_name(value)}")
    return float(value)  # NaN stays NaN, as in the library


def _checked_calibration(value: object) -> Calibration:
    if not isinstance(value, Calibration):
        raise TypeError("calibration must be a calvendra.Calibration (from extract_parameters), "
                        f"not {_type_name(value)}")
    return value


def _checked_int(name: str, value: object, low: int, high: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int ({what}), not {_type_name(value)}")
    if not low <= int(value) <= high:
        raise ValueError(f"{name} must be {what}, not {value!r}")
    return int(value)


def _checked_path(name: str, value: Any) -> str:
    try:
        path = os.fspath(value)
    except TypeError:
        raise TypeError(f"{name} must be a path (str or os.PathLike), not {_type_name(value)}") \
            from None
    if not isinstance(path, str):
        raise TypeError(f"{name} must be a str path, not {_type_name(path)}")
    return path


# -- the library functions ------------------------------------------------------

def extract_parameters(eeprom: np.ndarray, *, strict: bool = True) -> Calibration:
    """Decodes an 832-word EEPROM image (uint16) into a Calibration.

    With strict (the default) an image whose calibration is refused (status
    -3 or -4: a fifth broken or outlier pixel) raises SensorError;
    strict=False returns the record with its status instead."""
    return _lib.extract_parameters(eeprom, strict=strict)


def get_subpage_number(frame: np.ndarray) -> int:
    """The sub-page (0 or 1) an 834-word frame record (uint16) holds."""
    return _lib.get_subpage_number(frame)


def get_vdd(frame: np.ndarray, calibration: Calibration) -> float:
    """Supply voltage in volts of an 834-word frame record (uint16)."""
    return _lib.get_vdd(frame, _checked_calibration(calibration))


def get_ta(frame: np.ndarray, calibration: Calibration) -> float:
    """Ambient (die) temperature in °C of an 834-word frame record (uint16)."""
    return _lib.get_ta(frame, _checked_calibration(calibration))


def calculate_to(frame: np.ndarray, calibration: Calibration, emissivity: float = 1.0,
                 reflected_temperature: Optional[float] = None, *,
                 out: Optional[np.ndarray] = None) -> np.ndarray:
    """Object temperatures in °C of the frame's sub-page pixels.

    ``emissivity`` is in (0, 1]; the reflected temperature defaults to the
    frame's ambient temperature. Only the pixels of the frame's sub-page are
    written: into ``out`` (a C-contiguous float32 array of 768 values, which
    keeps the other sub-page's half) when given, otherwise into a new 24x32
    array whose other half is NaN. Returns the array written.
    """
    return _lib.calculate_to(frame, _checked_calibration(calibration),
                             _checked_emissivity(emissivity),
                             _checked_temperature("reflected_temperature", reflected_temperature),
                             out=out)


def get_image(frame: np.ndarray, calibration: Calibration, *,
              out: Optional[np.ndarray] = None) -> np.ndarray:
    """The compensated infrared signal of the frame's sub-page pixels, written
    like :func:`calculate_to`: into ``out`` when given, otherwise into a new
    24x32 float32 array whose other half is NaN."""
    return _lib.get_image(frame, _checked_calibration(calibration), out=out)


def bad_pixels_correction(pixels: np.ndarray, to: np.ndarray, mode: int,
                          calibration: Calibration) -> None:
    """Replaces, in place, the temperatures in ``to`` (768 float32,
    C-contiguous) of the listed pixels (uint16 numbers 0-767, at most 5,
    ended early by 0xFFFF; others raise ValueError) by the median of their
    usable neighbours on the same sub-page; mode 1 is the chess pattern, any
    other value the interleaved one."""
    _lib.bad_pixels_correction(pixels, to, mode, _checked_calibration(calibration))


# -- the live sensor ------------------------------------------------------------

class Frame(NamedTuple):
    """One full frame: both sub-pages read anew."""

    temperatures: np.ndarray
    """24x32 float32 in °C, bad pixels repaired."""
    ambient: float
    """The sensor's own (die) temperature Ta of the latest sub-page, °C."""
    vdd: float
    """The supply voltage of the latest sub-page, V."""
    timestamp: float
    """When the latest sub-page was read, seconds since the epoch."""
    sequence: int
    """The latest sub-page's number, counting every sub-page read since the
    start (skipped ones too), so a gap shows what was skipped."""


def _permission_text(path: str) -> str:
    try:
        group = grp.getgrgid(os.stat(path).st_gid).gr_name
    except (OSError, KeyError):
        group = "that owns it"
    return (f"no permission to open {path}: it belongs to the group {group}; add your user "
            f"to it (sudo adduser $USER {group}, then log in again), or run `calvendra doctor`")


def _open_device(path: str) -> int:
    """The bus device opened for its lock, or an exception that says what is wrong."""
    try:
        return os.open(path, os.O_RDWR | os.O_CLOEXEC)
    except FileNotFoundError:
        raise FileNotFoundError(
            errno.ENOENT, f"there is no bus device {path}: I2C is off or the sensor is on "
            "another bus; `calvendra doctor` lists the buses and what is on them", path) from None
    except PermissionError as error:
        raise PermissionError(error.errno, _permission_text(path), path) from None


def _lock_holder(fd: int) -> str:
    """Who holds the lock on the file of `fd`, from /proc/locks."""
    status = os.fstat(fd)
    key = f"{os.major(status.st_dev):02x}:{os.minor(status.st_dev):02x}:{status.st_ino}"
    try:
        with open("/proc/locks") as locks:
            lines = locks.read().splitlines()
    except OSError:
        lines = []
    for line in lines:
        fields = line.split()
        if len(fields) > 5 and fields[1] == "FLOCK" and fields[5] == key:
            pid = int(fields[4])
            if pid == os.getpid():
                return "this process"
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    command = cmdline.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                command = "?"
            return f"process {pid} ({command.strip()[:80]})"
    return "another process"


def _lock_device(path: str) -> int:
    """An exclusive advisory lock on the bus device, on a descriptor of its own."""
    fd = _open_device(path)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        holder = _lock_holder(fd)
        os.close(fd)
        raise SensorBusy(None, f"{path} is in use by {holder}: one Sensor at a time reads "
                               "the sensor; close that one first") from None
    return fd


class _Hex(int):
    """An int that help() shows as I2C addresses are written."""

    def __repr__(self) -> str:
        return f"0x{int(self):02x}"


_DEFAULT_ADDRESS = _Hex(0x33)

# The Sensor of this process that has the transport, if any.
_open_sensor: Callable[[], Optional["Sensor"]] = lambda: None


class Sensor:
    """The live sensor on an I2C bus device.

    ``Sensor(device="/dev/i2c-1", address=0x33, *, refresh_rate=7,
    pattern="chess", emissivity=1.0, reflected_temperature=None,
    timeout=None, strict=True)``

    Opening sets the refresh-rate code (0-7: 0.5, 1, 2, 4, 8, 16, 32 or 64
    sub-pages a second) and the reading pattern, copies the EEPROM and
    decodes it. An absent device raises FileNotFoundError, one the user may
    not open PermissionError (naming its group), a device in use by another
    Sensor, in this process or another, SensorBusy (naming the holder), a
    sensor that does not answer SensorError with code -1, and (with
    ``strict``) an EEPROM whose calibration is refused (status -3 or -4)
    SensorError with its status. A Sensor that failed to open leaves nothing
    behind: the next one opens the device anew.

    ``timeout`` bounds each wait for new data in seconds; by default three
    sub-page periods and half a second. The reflected temperature defaults to
    each sub-page's ambient temperature. Use it as a context manager, or call
    ``close()``; iterating gives full frames (Frame tuples).
    """

    MAX_SKIPPED = 6
    """Sub-pages a full frame may skip (invalid readings, or a repeated
    sub-page) before read() and frames() raise SensorError."""

    def __init__(self, device: PathArgument = "/dev/i2c-1", address: int = _DEFAULT_ADDRESS, *,
                 refresh_rate: int = 7, pattern: str = "chess", emissivity: float = 1.0,
                 reflected_temperature: Optional[float] = None,
                 timeout: Optional[float] = None, strict: bool = True) -> None:
        self._sensor: Optional[Any] = None
        self._lock_fd: Optional[int] = None
        self._last: Optional[Tuple[Any, ...]] = None
        self._device = _checked_path("device", device)
        self._address = _checked_int("address", address, 0x08, 0x77,
                                     "a 7-bit I2C address, 0x08-0x77")
        self._refresh_rate = _checked_int("refresh_rate", refresh_rate, 0, 7,
                                          "the code 0-7 (0.5 to 64 sub-pages a second)")
        if pattern not in ("chess", "interleaved"):
            raise ValueError(f"pattern must be 'chess' or 'interleaved', not {pattern!r}")
        self._pattern = pattern
        self._emissivity = _checked_emissivity(emissivity)
        self._reflected = _checked_temperature("reflected_temperature", reflected_temperature)
        if timeout is None:
            timeout = 3 * _lib._sub_page_seconds(self._refresh_rate) + 0.5
        if isinstance(timeout, bool) or not isinstance(timeout, numbers.Real):
            raise TypeError(f"timeout must be seconds or None, not {_type_name(timeout)}")
        if not 0 < float(timeout) < math.inf:
            raise ValueError(f"timeout must be a positive number of seconds, not {timeout!r}")
        self._timeout = float(timeout)

        global _open_sensor
        holder = _open_sensor()
        if holder is not None and not holder.closed:
            raise SensorBusy(None, f"this process already reads {holder!r}; close it first "
                                   "(the transport serves one bus device at a time)")
        self._lock_fd = _lock_device(self._device)
        try:
            self._sensor = _lib._Sensor(self._device, self._address, self._refresh_rate,
                                        pattern == "chess", self._emissivity, self._reflected,
                                        self._timeout, bool(strict))
        except BaseException:
            self._unlock()
            raise
        self._start_s = self._sensor.start_unix_ns / 1e9
        _open_sensor = weakref.ref(self)

    def _unlock(self) -> None:
        if self._lock_fd is not None:
            os.close(self._lock_fd)
            self._lock_fd = None

    def _open(self) -> Any:
        if self._sensor is None or self._sensor.closed:
            raise ValueError("the sensor is closed")
        return self._sensor

    def _next(self) -> Tuple[Any, ...]:
        page = self._open().read()
        self._last = page
        return page

    def _where(self) -> str:
        return f"sensor at 0x{self._address:02x} on {self._device}"

    def read_subpage(self) -> Tuple[int, np.ndarray]:
        """Waits for the next sub-page and returns (sub-page number,
        temperatures): half a frame. The temperatures are a new 24x32 float32
        array in °C, bad pixels repaired: this sub-page's pixels new, the
        other sub-page's from the previous read (NaN before the first).
        Raises SensorTimeout when no data comes within the time-out,
        SensorError on a failed transfer or invalid readings (-8). For whole
        frames use read() or frames()."""
        status, temperatures = self._next()[:2]
        if status == INVALID_FRAME:
            raise SensorError(INVALID_FRAME,
                              f"invalid pixel readings in the sub-page from the {self._where()}")
        return status, temperatures

    def read_frame(self) -> Frame:
        """One full frame with its metadata: both sub-pages measured after
        the call. Sub-pages with invalid readings are skipped, at most
        MAX_SKIPPED of them; then SensorError says how many and why."""
        seen = set()
        invalid = read = 0
        while True:
            status, temperatures, ambient, vdd, timestamp_ns, sequence = self._next()[:6]
            read += 1
            if status == INVALID_FRAME:
                invalid += 1
            else:
                seen.add(status)
            if len(seen) == 2:
                return Frame(temperatures, ambient, vdd, self._start_s + timestamp_ns / 1e9,
                             sequence)
            if read - len(seen) > self.MAX_SKIPPED:
                repeated = read - invalid - len(seen)
                raise SensorError(
                    INVALID_FRAME if invalid else None,
                    f"no full frame from the {self._where()} in {read} sub-pages: {invalid} "
                    f"had invalid pixel readings, {repeated} repeated a sub-page already read")

    def read(self) -> np.ndarray:
        """One full frame as a 24x32 float32 array in °C: both sub-pages
        measured after the call (see read_frame)."""
        return self.read_frame().temperatures

    def frames(self, count: Optional[int] = None) -> Iterator[Frame]:
        """Yields full frames (Frame tuples, see read_frame), ``count`` of
        them or for ever."""
        if count is not None:
            count = _checked_int("count", count, 0, 2**62, "a number of frames, 0 or more")
        yielded = 0
        while count is None or yielded < count:
            yield self.read_frame()
            yielded += 1

    def __iter__(self) -> Iterator[Frame]:
        return self.frames()

    def close(self) -> None:
        """Stops using the sensor and frees the device, also ending a read
        under way in another thread (it raises ValueError); later reads raise
        ValueError. Closing twice does nothing."""
        if self._sensor is not None:
            self._sensor.close()
        self._unlock()

    def __enter__(self) -> "Sensor":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # at interpreter exit the modules may be gone already
            pass

    def __repr__(self) -> str:
        rate = 2.0 ** (self._refresh_rate - 1)
        state = "closed" if self.closed else "open"
        return (f"<calvendra.Sensor {self._device} at 0x{self._address:02x}, "
                f"refresh_rate={self._refresh_rate} ({rate:g} sub-pages/s), {self._pattern}, "
                f"{state}>")

    @property
    def closed(self) -> bool:
        """Whether close() was called (or opening failed)."""
        return self._sensor is None or self._sensor.closed

    @property
    def calibration(self) -> Calibration:
        """The Calibration decoded from the sensor's EEPROM."""
        return self._open().calibration

    @property
    def eeprom(self) -> np.ndarray:
        """The 832-word EEPROM image copied at start-up (uint16)."""
        return self._open().eeprom

    @property
    def last_frame(self) -> Optional[np.ndarray]:
        """The 834-word frame record (uint16) of the latest sub-page read, or None."""
        return None if self._last is None else self._last[6]

    @property
    def ambient_temperature(self) -> Optional[float]:
        """Ta of the latest valid sub-page in °C, or None before the first."""
        return None if self._last is None or self._last[0] < 0 else self._last[2]

    @property
    def vdd(self) -> Optional[float]:
        """Supply voltage of the latest valid sub-page in volts, or None."""
        return None if self._last is None or self._last[0] < 0 else self._last[3]

    @property
    def device(self) -> str:
        """The bus device's path."""
        return self._device

    @property
    def address(self) -> int:
        """The sensor's I2C address (0x33 unless changed)."""
        return self._address

    @property
    def refresh_rate(self) -> int:
        """The refresh-rate code 0-7 (0.5 to 64 sub-pages a second)."""
        return self._refresh_rate

    @property
    def pattern(self) -> str:
        """The reading pattern: 'chess' or 'interleaved'."""
        return self._pattern

    @property
    def emissivity(self) -> float:
        """The objects' emissivity the temperatures assume."""
        return self._emissivity

    @property
    def reflected_temperature(self) -> Optional[float]:
        """The reflected temperature in °C, or None for each sub-page's Ta."""
        return self._reflected

    @property
    def timeout(self) -> float:
        """The longest wait for new data, in seconds."""
        return self._timeout


# -- recordings -----------------------------------------------------------------

class SubPageRecord(NamedTuple):
    """One sub-page as recorded: what the frame read returned and left."""

    sequence: int
    """0 for the first record of a recording, one more for each next."""
    timestamp_ns: int
    """Monotonic time of the read, nanoseconds since the capture started."""
    status: int
    """The frame read's result: the sub-page (0 or 1), -1 or -8."""
    frame: np.ndarray
    """The 834-word frame record (uint16)."""


class Damage(NamedTuple):
    """A stretch of a recording that held no intact record."""

    offset: int
    length: int
    reason: str
    lost_first: int
    lost_count: int
    description: str


class Recording:
    """A recording made by ``calvendra-tool capture``.

    ``settings`` (a dict) and ``eeprom`` (832 uint16) come from the header.
    Iterating yields SubPageRecord tuples, front to back, each time anew;
    ``len()`` is the number of records; ``frames()`` yields full frames and
    ``temperatures()`` every sub-page. A damaged stretch costs only the
    records in it: the latest pass lists it in ``damage``. A missing file
    raises FileNotFoundError, a folder IsADirectoryError, an unusable header
    ValueError.
    """

    def __init__(self, path: PathArgument) -> None:
        self._path = _checked_path("path", path)
        self._closed = False
        if os.path.isdir(self._path):
            raise IsADirectoryError(errno.EISDIR, "a recording is a file, not a folder",
                                    self._path)
        with open(self._path, "rb"):
            pass  # FileNotFoundError, PermissionError as for any file
        reader = _lib._RecordingReader(self._path)
        self.settings: dict = reader.settings
        self.eeprom: np.ndarray = reader.eeprom
        reader.close()
        self.damage: List[Damage] = []
        self._length: Optional[int] = None
        self._closed = False

    def __repr__(self) -> str:
        return f"<calvendra.Recording {self._path}{' closed' if self._closed else ''}>"

    def calibration(self, strict: bool = True) -> Calibration:
        """The recorded EEPROM image decoded (see extract_parameters)."""
        return extract_parameters(self.eeprom, strict=strict)

    def __iter__(self) -> Iterator[SubPageRecord]:
        if self._closed:
            raise ValueError("the recording is closed")
        reader = _lib._RecordingReader(self._path)
        damage: List[Damage] = []
        self.damage = damage
        try:
            while True:
                event = reader.next()
                if event is None:
                    return
                if event[0] == "record":
                    yield SubPageRecord(*event[1:])
                else:
                    damage.append(Damage(*event[1:]))
        finally:
            reader.close()

    def __len__(self) -> int:
        if self._length is None:
            self._length = sum(1 for _ in self)
        return self._length

    def _subpages(self, emissivity: float, reflected_temperature: Optional[float]
                  ) -> Iterator[Tuple[SubPageRecord, np.ndarray, float, float]]:
        emissivity = _checked_emissivity(emissivity)
        reflected = _checked_temperature("reflected_temperature", reflected_temperature)
        calibration = self.calibration(strict=False)
        to = np.full((24, 32), np.nan, np.float32)
        for record in self:
            if record.status in (0, 1) and record.frame[833] == record.status:
                ambient, vdd, _ = _lib._subpage_temperatures(
                    record.frame, calibration, emissivity, reflected, self.settings["pattern"], to)
                yield record, to.copy(), ambient, vdd

    def temperatures(self, emissivity: float = 1.0,
                     reflected_temperature: Optional[float] = None
                     ) -> Iterator[Tuple[SubPageRecord, np.ndarray]]:
        """Yields (record, temperatures) for every record that holds a
        sub-page, computed as the live sensor computes them: 24x32 float32
        in °C, this record's sub-page new, the other half from the record
        before (NaN until there is one), bad pixels repaired."""
        for record, to, _, _ in self._subpages(emissivity, reflected_temperature):
            yield record, to

    def frames(self, emissivity: float = 1.0,
               reflected_temperature: Optional[float] = None) -> Iterator[Frame]:
        """Yields a Frame each time both sub-pages have been recorded anew,
        as the live Sensor's frames(): timestamp from the recording's start
        time, sequence the record's."""
        start_s = self.settings["start_unix_ns"] / 1e9
        seen = set()
        for record, to, ambient, vdd in self._subpages(emissivity, reflected_temperature):
            seen.add(record.status)
            if len(seen) == 2:
                seen.clear()
                yield Frame(to, ambient, vdd, start_s + record.timestamp_ns / 1e9,
                            record.sequence)

    def close(self) -> None:
        """Ends the use of the recording: later iterations raise ValueError."""
        self._closed = True

    def __enter__(self) -> "Recording":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()
