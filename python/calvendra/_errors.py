"""The exceptions the sensor raises."""


class SensorError(OSError):
    """A status of the sensor library, with its code and what it means.

    ``code`` is the library's status: -1 a failed I2C transfer (no sensor, or
    it stopped answering), -3 to -6 deviating pixels in the EEPROM, -8 invalid
    pixel readings in a frame, -9 a measurement trigger that did not clear.
    """

    def __init__(self, code, message: str) -> None:
        super().__init__(code, message)
        self.code = code
        self.message = message

    def __str__(self) -> str:
        return f"{self.message} (status {self.code})"

    def __reduce__(self):
        return (type(self), (self.code, self.message))


class SensorTimeout(SensorError, TimeoutError):
    """The sensor did not signal new data within the time-out; ``code`` is
    None, since the library has no status for it."""
