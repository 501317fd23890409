/* Result codes of libzel and of the platform it talks to. The platform
 * answers with the same numbers, so a refusal reaches the caller as it was
 * given. */
#ifndef ZEL_CODES_H
#define ZEL_CODES_H

#define ZEL_OK 0u
/* SDK side */
#define ZEL_ERR_PARAM 0x0E000001u        /* a null pointer or a value out of range */
#define ZEL_ERR_NOT_INIT 0x0E000002u     /* ZEL_Init has not succeeded */
#define ZEL_ERR_MEDIUM 0x0E000003u       /* the secure medium refused or failed */
#define ZEL_ERR_NETWORK 0x0E000004u      /* the platform could not be reached */
#define ZEL_ERR_PROTOCOL 0x0E000005u     /* the platform's answer made no sense */
#define ZEL_ERR_NO_TOKEN 0x0E000006u     /* a token is missing */
#define ZEL_ERR_UNSUPPORTED 0x0E000007u  /* not offered by this SDK or medium type */
#define ZEL_ERR_BUFFER 0x0E000008u       /* the output buffer is too small */
#define ZEL_ERR_MEMORY 0x0E000009u
#define ZEL_ERR_CRYPTO 0x0E00000Au       /* decryption or padding check failed */
#define ZEL_ERR_BAD_HANDLE 0x0E00000Bu
#define ZEL_ERR_FILE 0x0E00000Cu
#define ZEL_ERR_FILL_BAD 0x0E00000Du     /* the filled keys on the medium are missing or damaged */
#define ZEL_ERR_FILL_EXHAUSTED 0x0E00000Eu  /* every filled key has been used */
/* platform side */
#define ZEL_ERR_BAD_REQUEST 0x0E001001u
#define ZEL_ERR_UNAUTHENTICATED 0x0E001002u  /* token missing, unknown or expired */
#define ZEL_ERR_FORBIDDEN 0x0E001003u
#define ZEL_ERR_NOT_FOUND 0x0E001004u
#define ZEL_ERR_EXISTS 0x0E001005u
#define ZEL_ERR_CREDENTIALS 0x0E001006u
#define ZEL_ERR_SERVER 0x0E001007u
#define ZEL_ERR_LIMIT 0x0E001008u  /* a group's application limit is reached */
#define ZEL_ERR_CODE 0x0E001009u   /* a verification or image code is missing, wrong or expired */
#define ZEL_ERR_BLOCK 0x0E00100Au  /* a key block is malformed, not for this platform or not signed by a trusted one */

#endif
