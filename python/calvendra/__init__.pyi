"""Type stubs of the calvendra package."""

from os import PathLike
from typing import Any, ClassVar, Iterator, NamedTuple, Optional, Union

import numpy as np
import numpy.typing as npt

__version__: str

PIXEL_COUNT: int
EEPROM_WORDS: int
FRAME_WORDS: int
NO_PIXEL: int

_Words = npt.NDArray[np.uint16]
_Temperatures = npt.NDArray[np.float32]
_PathArgument = Union[str, PathLike[str]]

class SensorError(OSError):
    """A status of the sensor library: ``code`` (None where it has none) and ``message``."""

    code: Optional[int]
    message: str
    def __init__(self, code: Optional[int], message: str) -> None: ...

class SensorTimeout(SensorError, TimeoutError):
    """The sensor did not signal new data within the time-out."""

class SensorBusy(SensorError, BlockingIOError):
    """Another Sensor has the bus device open; the message names it."""

class Calibration:
    """The calibration record decoded from the EEPROM; picklable, compares by value.

    Scalars are numpy scalars of the record's own type."""

    @property
    def status(self) -> int: ...
    @property
    def kVdd(self) -> np.int16: ...
    @property
    def vdd25(self) -> np.int16: ...
    @property
    def KvPTAT(self) -> np.float32: ...
    @property
    def KtPTAT(self) -> np.float32: ...
    @property
    def vPTAT25(self) -> np.uint16: ...
    @property
    def alphaPTAT(self) -> np.float32: ...
    @property
    def gainEE(self) -> np.int16: ...
    @property
    def tgc(self) -> np.float32: ...
    @property
    def cpKv(self) -> np.float32: ...
    @property
    def cpKta(self) -> np.float32: ...
    @property
    def resolutionEE(self) -> np.uint8: ...
    @property
    def calibrationModeEE(self) -> np.uint8: ...
    @property
    def KsTa(self) -> np.float32: ...
    @property
    def ksTo(self) -> npt.NDArray[np.float32]: ...
    @property
    def ct(self) -> npt.NDArray[np.int16]: ...
    @property
    def alpha(self) -> npt.NDArray[np.uint16]: ...
    @property
    def alphaScale(self) -> np.uint8: ...
    @property
    def offset(self) -> npt.NDArray[np.int16]: ...
    @property
    def kta(self) -> npt.NDArray[np.int8]: ...
    @property
    def ktaScale(self) -> np.uint8: ...
    @property
    def kv(self) -> npt.NDArray[np.int8]: ...
    @property
    def kvScale(self) -> np.uint8: ...
    @property
    def cpAlpha(self) -> npt.NDArray[np.float32]: ...
    @property
    def cpOffset(self) -> npt.NDArray[np.int16]: ...
    @property
    def ilChessC(self) -> npt.NDArray[np.float32]: ...
    @property
    def brokenPixels(self) -> npt.NDArray[np.uint16]: ...
    @property
    def outlierPixels(self) -> npt.NDArray[np.uint16]: ...

def extract_parameters(eeprom: _Words, *, strict: bool = True) -> Calibration:
    """Decodes an 832-word EEPROM image; SensorError for a refused calibration unless strict=False."""

def get_vdd(frame: _Words, calibration: Calibration) -> float:
    """Supply voltage in volts of an 834-word frame record."""

def get_ta(frame: _Words, calibration: Calibration) -> float:
    """Ambient (die) temperature in °C of an 834-word frame record."""

def calculate_to(
    frame: _Words,
    calibration: Calibration,
    emissivity: float = 1.0,
    reflected_temperature: Optional[float] = None,
    *,
    out: Optional[_Temperatures] = None,
) -> _Temperatures:
    """Object temperatures of the frame's sub-page pixels, into ``out`` or a new 24x32 array."""

def get_image(
    frame: _Words, calibration: Calibration, *, out: Optional[_Temperatures] = None
) -> _Temperatures:
    """The compensated infrared signal of the frame's sub-page pixels."""

def bad_pixels_correction(
    pixels: _Words, to: _Temperatures, mode: int, calibration: Calibration
) -> None:
    """Repairs the listed pixels (0-767, at most 5) of ``to`` in place; mode 1 chess."""

def get_subpage_number(frame: _Words) -> int:
    """The sub-page (0 or 1) an 834-word frame record holds."""

class Frame(NamedTuple):
    """One full frame: both sub-pages read anew."""

    temperatures: _Temperatures
    ambient: float
    vdd: float
    timestamp: float
    sequence: int

class Sensor:
    """The live sensor on an I2C bus device; a context manager, iterable over full frames."""

    MAX_SKIPPED: ClassVar[int]
    def __init__(
        self,
        device: _PathArgument = "/dev/i2c-1",
        address: int = ...,  # 0x33
        *,
        refresh_rate: int = 7,
        pattern: str = "chess",
        emissivity: float = 1.0,
        reflected_temperature: Optional[float] = None,
        timeout: Optional[float] = None,
        strict: bool = True,
    ) -> None: ...
    def __enter__(self) -> Sensor: ...
    def __exit__(self, *exc_info: Any) -> None: ...
    def __iter__(self) -> Iterator[Frame]: ...
    def read(self) -> _Temperatures:
        """One full frame (both sub-pages measured after the call), 24x32 float32 °C."""
    def read_frame(self) -> Frame:
        """One full frame with its metadata."""
    def read_subpage(self) -> tuple[int, _Temperatures]:
        """Waits for the next sub-page: (sub-page number, 24x32 float32 °C), half of it new."""
    def frames(self, count: Optional[int] = None) -> Iterator[Frame]:
        """Full frames, ``count`` of them or for ever."""
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def calibration(self) -> Calibration: ...
    @property
    def eeprom(self) -> _Words: ...
    @property
    def last_frame(self) -> Optional[_Words]: ...
    @property
    def ambient_temperature(self) -> Optional[float]: ...
    @property
    def vdd(self) -> Optional[float]: ...
    @property
    def device(self) -> str: ...
    @property
    def address(self) -> int: ...
    @property
    def refresh_rate(self) -> int: ...
    @property
    def pattern(self) -> str: ...
    @property
    def emissivity(self) -> float: ...
    @property
    def reflected_temperature(self) -> Optional[float]: ...
    @property
    def timeout(self) -> float: ...

class SubPageRecord(NamedTuple):
    sequence: int
    timestamp_ns: int
    status: int
    frame: _Words

class Damage(NamedTuple):
    offset: int
    length: int
    reason: str
    lost_first: int
    lost_count: int
    description: str

class Recording:
    """A recording made by ``calvendra-tool capture``; iterating yields SubPageRecord, anew each time."""

    settings: dict[str, Any]
    eeprom: _Words
    damage: list[Damage]
    def __init__(self, path: _PathArgument) -> None: ...
    def calibration(self, strict: bool = True) -> Calibration: ...
    def temperatures(
        self, emissivity: float = 1.0, reflected_temperature: Optional[float] = None
    ) -> Iterator[tuple[SubPageRecord, _Temperatures]]:
        """(record, 24x32 °C) for every record holding a sub-page, as the live sensor computes."""
    def frames(
        self, emissivity: float = 1.0, reflected_temperature: Optional[float] = None
    ) -> Iterator[Frame]:
        """A Frame each time both sub-pages have been recorded anew."""
    def __iter__(self) -> Iterator[SubPageRecord]: ...
    def __len__(self) -> int: ...
    def close(self) -> None: ...
    def __enter__(self) -> Recording: ...
    def __exit__(self, *exc_info: Any) -> None: ...
