"""The Calvendra thermal camera from Python: the sensor library's calibration
and temperature functions on numpy arrays (bit for bit the library's own
results), the live 32x24 far-infrared sensor on I2C, and recordings made by
``calvendra-tool capture``.

    import calvendra

    with calvendra.Sensor() as sensor:
        for frame in sensor.frames(10):
            print(frame.max())          # 24x32 float32, degrees Celsius
"""

from typing import Iterator, NamedTuple, Optional, Tuple

import numpy as np

from ._calvendra import (
    EEPROM_WORDS,
    FRAME_WORDS,
    NO_PIXEL,
    PIXEL_COUNT,
    Calibration,
    _RecordingReader,
    _Sensor,
    _subpage_temperatures,
    bad_pixels_correction,
    calculate_to,
    extract_parameters,
    get_image,
    get_subpage_number,
    get_ta,
    get_vdd,
)
from ._errors import SensorError, SensorTimeout

__all__ = [
    "Calibration",
    "Damage",
    "EEPROM_WORDS",
    "FRAME_WORDS",
    "NO_PIXEL",
    "PIXEL_COUNT",
    "Recording",
    "Sensor",
    "SensorError",
    "SensorTimeout",
    "SubPageRecord",
    "bad_pixels_correction",
    "calculate_to",
    "extract_parameters",
    "get_image",
    "get_subpage_number",
    "get_ta",
    "get_vdd",
]

INVALID_FRAME = -8


class Sensor(_Sensor):
    """The live sensor on an I2C bus device.

    ``Sensor(device="/dev/i2c-1", address=0x33, *, refresh_rate=7,
    pattern="chess", emissivity=1.0, reflected_temperature=None, timeout=1.0,
    strict=True)``

    Opening sets the refresh-rate code (0-7: 0.5, 1, 2, 4, 8, 16, 32 or 64
    sub-pages a second) and the reading pattern, copies the EEPROM and decodes
    it; SensorError when no sensor answers, or (with ``strict``) when the
    EEPROM lists more deviating pixels than the library accepts. The reflected
    temperature defaults to each sub-page's ambient temperature. ``timeout``
    bounds each wait for new data in seconds. The transport opens one bus
    device per process: all sensors of a process share the first one's
    ``device``.

    Use it as a context manager, or call ``close()``.
    """

    def __enter__(self) -> "Sensor":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def frames(self, count: Optional[int] = None) -> Iterator[np.ndarray]:
        """Yields full frames: a 24x32 float32 array in °C each time both
        sub-pages have been read anew, ``count`` times or for ever.

        Sub-pages with invalid readings (status -8) are skipped; a failed
        transfer or a time-out raises.
        """
        yielded = 0
        while count is None or yielded < count:
            seen = set()
            while len(seen) < 2:
                try:
                    subpage, temperatures = self.read_subpage()
                except SensorError as error:
                    if error.code == INVALID_FRAME:
                        continue
                    raise
                seen.add(subpage)
            yield temperatures
            yielded += 1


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
    """A recording made by ``calvendra-tool capture``, read front to back.

    ``settings`` (a dict) and ``eeprom`` (832 uint16) come from the header;
    iterating yields SubPageRecord tuples. A damaged stretch costs only the
    records in it: it is appended to ``damage`` and reading goes on. Raises
    ValueError when the file cannot be opened or its header is unusable.
    """

    def __init__(self, path) -> None:
        self._reader = _RecordingReader(str(path))
        self.settings: dict = self._reader.settings
        self.eeprom: np.ndarray = self._reader.eeprom
        self.damage: list = []

    def calibration(self, strict: bool = True) -> Calibration:
        """The recorded EEPROM image decoded (see extract_parameters)."""
        return extract_parameters(self.eeprom, strict=strict)

    def temperatures(
        self, emissivity: float = 1.0, reflected_temperature: Optional[float] = None
    ) -> Iterator[Tuple[SubPageRecord, np.ndarray]]:
        """Yields (record, temperatures) for every record that holds a
        sub-page, computed as the live sensor computes them: 24x32 float32
        in °C, this record's sub-page new, the other half from the record
        before (NaN until there is one), bad pixels repaired."""
        calibration = self.calibration(strict=False)
        to = np.full((24, 32), np.nan, np.float32)
        for record in self:
            if record.status in (0, 1) and record.frame[833] == record.status:
                _subpage_temperatures(record.frame, calibration, emissivity,
                                      reflected_temperature, self.settings["pattern"], to)
                yield record, to.copy()

    def __iter__(self) -> Iterator[SubPageRecord]:
        while True:
            event = self._reader.next()
            if event is None:
                return
            if event[0] == "record":
                yield SubPageRecord(*event[1:])
            else:
                self.damage.append(Damage(*event[1:]))

    def close(self) -> None:
        self._reader.close()

    def __enter__(self) -> "Recording":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()
