/*
 * Maps a libusb error to the VISA code reported for it. Codes without a case, LIBUSB_ERROR_PIPE
 * and LIBUSB_ERROR_OVERFLOW among them, become VI_ERROR_IO, and so would a positive byte count.
 */
#include "libusb_status.h"

#include <libusb.h>

namespace usbtmc {

ViStatus statusFromLibusb(int error)
{
    switch (error) {
    case LIBUSB_SUCCESS:
        return VI_SUCCESS;
    case LIBUSB_ERROR_TIMEOUT:
        return VI_ERROR_TMO;
    case LIBUSB_ERROR_ACCESS:
        return VI_ERROR_NPERMISSION;
    case LIBUSB_ERROR_NO_DEVICE:
        return VI_ERROR_CONN_LOST;
    case LIBUSB_ERROR_BUSY:
        return VI_ERROR_RSRC_BUSY;
    case LIBUSB_ERROR_NOT_FOUND:
        return VI_ERROR_RSRC_NFOUND;
    case LIBUSB_ERROR_NO_MEM:
        return VI_ERROR_ALLOC;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return VI_ERROR_NSUP_OPER;
    default:
        return VI_ERROR_IO;
    }
}

} // namespace usbtmc
