"""The exceptions the sensor raises."""

from typing import Any, Optional, Tuple


class SensorError(OSError):
    """A status of the sensor library, with its code and what it means.

    ``code`` is the library's status: -1 a failed I2C transfer (no sensor, or
    it stopped answering), -3 to -6 deviating pixels in the EEPROM, -8 invalid
    pixel readings in a frame, -9 a measurement trigger that did not clear;
    None where the library has no status for it.
    """

    def __init__(self, code: Optional[int], message: str) -> None:
        super().__init__(code, message)
        self.code = code
        self.message = message

    def __str__(self) -> str:
        if self.code is None:
            return self.message
        return f"{self.message} (status {self.code})"

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), (self.code, self.message))


class SensorTimeout(SensorError, TimeoutError):
    """The sensor did not signal new data within the time-out; ``code`` is
    None, since the library has no status for it."""


class SensorBusy(SensorError, BlockingIOError):
    """Another Sensor, in this process or another, has the bus device open;
    the message names it. ``code`` is None."""
