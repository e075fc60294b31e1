"""Type stubs of the calvendra package (the extension module's signatures)."""

from os import PathLike
from typing import Any, Iterator, NamedTuple, Optional, Union

import numpy as np
import numpy.typing as npt

PIXEL_COUNT: int
EEPROM_WORDS: int
FRAME_WORDS: int
NO_PIXEL: int

Words = npt.NDArray[np.uint16]
Temperatures = npt.NDArray[np.float32]

class SensorError(OSError):
    """A status of the sensor library: ``code`` (None for a time-out) and ``message``."""

    code: Optional[int]
    message: str
    def __init__(self, code: Optional[int], message: str) -> None: ...

class SensorTimeout(SensorError, TimeoutError):
    """The sensor did not signal new data within the time-out."""

class Calibration:
    """The calibration record decoded from the EEPROM; picklable, compares by value."""

    status: int
    kVdd: int
    vdd25: int
    KvPTAT: float
    KtPTAT: float
    vPTAT25: int
    alphaPTAT: float
    gainEE: int
    tgc: float
    cpKv: float
    cpKta: float
    resolutionEE: int
    calibrationModeEE: int
    KsTa: float
    ksTo: npt.NDArray[np.float32]
    ct: npt.NDArray[np.int16]
    alpha: npt.NDArray[np.uint16]
    alphaScale: int
    offset: npt.NDArray[np.int16]
    kta: npt.NDArray[np.int8]
    ktaScale: int
    kv: npt.NDArray[np.int8]
    kvScale: int
    cpAlpha: npt.NDArray[np.float32]
    cpOffset: npt.NDArray[np.int16]
    ilChessC: npt.NDArray[np.float32]
    brokenPixels: npt.NDArray[np.uint16]
    outlierPixels: npt.NDArray[np.uint16]

def extract_parameters(eeprom: Words, *, strict: bool = True) -> Calibration:
    """Decodes an 832-word EEPROM image; SensorError for deviating pixels unless strict=False."""

def get_vdd(frame: Words, calibration: Calibration) -> float:
    """Supply voltage in volts of an 834-word frame record."""

def get_ta(frame: Words, calibration: Calibration) -> float:
    """Ambient (die) temperature in °C of an 834-word frame record."""

def calculate_to(
    frame: Words,
    calibration: Calibration,
    emissivity: float = 1.0,
    reflected_temperature: Optional[float] = None,
    *,
    out: Optional[Temperatures] = None,
) -> Temperatures:
    """Object temperatures of the frame's sub-page pixels, into ``out`` or a new 24x32 array."""

def get_image(
    frame: Words, calibration: Calibration, *, out: Optional[Temperatures] = None
) -> Temperatures:
    """The compensated infrared signal of the frame's sub-page pixels."""

def bad_pixels_correction(
    pixels: Words, to: Temperatures, mode: int, calibration: Calibration
) -> None:
    """Repairs the listed pixels (at most 5) of ``to`` in place; mode 1 chess."""

def get_subpage_number(frame: Words) -> int:
    """The sub-page (0 or 1) an 834-word frame record holds."""

class Sensor:
    """The live sensor on an I2C bus device; a context manager."""

    def __init__(
        self,
        device: str = "/dev/i2c-1",
        address: int = 0x33,
        *,
        refresh_rate: int = 7,
        pattern: str = "chess",
        emissivity: float = 1.0,
        reflected_temperature: Optional[float] = None,
        timeout: float = 1.0,
        strict: bool = True,
    ) -> None: ...
    def __enter__(self) -> "Sensor": ...
    def __exit__(self, *exc_info: Any) -> None: ...
    def read_subpage(self) -> tuple[int, Temperatures]:
        """Waits for the next sub-page: (sub-page number, 24x32 float32 °C)."""
    def frames(self, count: Optional[int] = None) -> Iterator[Temperatures]:
        """Full frames (both sub-pages new), ``count`` of them or for ever."""
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def calibration(self) -> Calibration: ...
    @property
    def eeprom(self) -> Words: ...
    @property
    def last_frame(self) -> Optional[Words]: ...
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
    frame: Words

class Damage(NamedTuple):
    offset: int
    length: int
    reason: str
    lost_first: int
    lost_count: int
    description: str

class Recording:
    """A recording made by ``calvendra-tool capture``; iterating yields SubPageRecord."""

    settings: dict[str, Any]
    eeprom: Words
    damage: list[Damage]
    def __init__(self, path: Union[str, PathLike[str]]) -> None: ...
    def calibration(self, strict: bool = True) -> Calibration: ...
    def temperatures(
        self, emissivity: float = 1.0, reflected_temperature: Optional[float] = None
    ) -> Iterator[tuple[SubPageRecord, Temperatures]]:
        """(record, 24x32 °C) for every record holding a sub-page, as the live sensor computes."""
    def __iter__(self) -> Iterator[SubPageRecord]: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Recording": ...
    def __exit__(self, *exc_info: Any) -> None: ...
