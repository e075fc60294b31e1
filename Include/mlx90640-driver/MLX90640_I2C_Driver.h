// I2C transport of the sensor library. Words are host values; the bus carries
// every address and data word most significant byte first.
#ifndef MLX90640_I2C_DRIVER_H
#define MLX90640_I2C_DRIVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest read in one transfer, in words (the whole EEPROM). */
enum { MLX90640_I2C_MAX_READ_WORDS = 832 };

/* Does nothing; the bus device is opened on first use. */
void MLX90640_I2CInit(void);
/* Sends the fixed general-reset write to slave 0x33. Always 0. */
int MLX90640_I2CGeneralReset(void);
/* Reads nMemAddressRead words (1..832) from startAddress on. 0, or -1 with data untouched. */
int MLX90640_I2CRead(uint8_t slaveAddr, uint16_t startAddress, uint16_t nMemAddressRead,
                     uint16_t *data);
/* Writes one word to writeAddress. 0, or -1. */
int MLX90640_I2CWrite(uint8_t slaveAddr, uint16_t writeAddress, uint16_t data);
/* Does nothing: the bus clock is whatever the system configured. */
void MLX90640_I2CFreqSet(int freq);

/* Receives each line the transport reports ("I2C Read Error!", "I2C Write Error!"). */
typedef void (*MLX90640_I2CReportFn)(const char *line, void *context);
/* Sends the transport's lines to report instead of standard output; NULL restores
   standard output. Programs that own their output (a language binding, a diagnosis
   report) set it once, before the first transfer. */
void MLX90640_I2CSetReporter(MLX90640_I2CReportFn report, void *context);

/* Closes the bus device, if open, and returns the transport to "not yet opened": the
   next transfer opens the device again, even after a failed open. For programs that
   open the sensor more than once in a run (a language binding); the viewer never
   calls it. Not to be called while another thread transfers. */
void MLX90640_I2CClose(void);

#ifdef __cplusplus
}
#endif

#endif /* MLX90640_I2C_DRIVER_H */
