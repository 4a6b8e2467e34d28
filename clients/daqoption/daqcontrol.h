/*
 * Client library of the DAQ-control SOAP interface: server specifications
 * ("host[:port][/urn]" or "/resource[/more]" looked up in SOAPServers), a
 * cache of four kept-alive SOAP contexts, the DoOption request, and SOAP
 * faults turned into an error number and text.
 *
 * The library keeps its state in the process-wide variables below and
 * serves one thread.  Every SOAP context waits at most DAQTIMEOUT seconds
 * (default 30) to connect, send or receive.
 */
#ifndef PLOSK_DAQCONTROL_H
#define PLOSK_DAQCONTROL_H

struct soap;

#ifdef __cplusplus
extern "C" {
#endif

extern const char* const DaqDefaultHost; /* "localhost" */
extern const char* const DaqDefaultPort; /* "8015" */
extern const char* const DaqDefaultUrn;  /* "DataAcquisitionControlServer" */

extern char* DaqServer;          /* endpoint text of the current server, or none */
extern struct soap* pDaqSOAP;    /* SOAP context of the current server, or none */
extern char* DAQservers[4];      /* the cache: endpoint texts ... */
extern struct soap* pDAQsoaps[4]; /* ... and their contexts */
extern int nextServer;           /* next cache slot to reuse, 0 to 3 */
extern int LastDAQerrno;         /* error code of the last parsed fault */
extern int SOAPDAQerrno;         /* error code of the last DoOption fault, 0 without */
extern char LastDAQErrorString[1024];
extern char DAQErrorBuf[1024];   /* the last fault, formatted */
extern char DAQErrorBuf2[1024];
extern int DAQPrintError;        /* non-zero: faults are also printed on stderr */
extern char hostporturn[256];
extern char experimentfile[1024];
extern char experimenthpun[1023];

/* Splits a specification into host, port and urn (each output may be null;
 * they point into the library's buffers).  Returns 1 when the urn output was
 * given, else whether the host or port output was given; 0 for an absent,
 * empty or too long specification, or a resource that cannot be found. */
int DaqGetServer(const char* specification, char** host, char** port, char** urn);
/* The host and urn specification of a resource specification "/name[/more]"
 * from $EXPERIMENTBASE/SOAPServers (else $EXPERIMENTDIR/SOAPServers), or
 * none. */
char* DaqReadServer(const char* specification);

/* "http://host[:port][/urn]" in storage reused from `old` (released when the
 * result is none: all three parts absent, or a given part empty). */
char* DaqMakeServer(char* old, const char* host, const char* port, const char* urn);
char* DaqMakeNewServer(const char* host, const char* port, const char* urn);
int DaqOpenHost(const char* host, const char* port, const char* urn);
char* DaqDupServer(const char* text);
int DaqConfigureHost(const char* text);
/* DaqServer becomes `text` itself; the library never frees it. */
int DaqCopyHost(char* text);
void DaqDestroyServer(char* text);
void DaqCloseHost(void);

struct soap* DaqCreateSOAP(const char* urn);
int DaqOpenSOAP(void);
int DaqOpenSOAPHost(const char* host, const char* port, const char* urn);
void DaqRemoveSOAP(struct soap* context);
void DaqCloseSOAP(void);
void DaqCloseSOAPHost(void);

/* Sends DoOption with the option string: 0 when the server answered, -1
 * otherwise. */
int DaqControlDoOption(const char* specification, const char* option);
int DaqParseErrorBuf(void);
const char* DaqLastErrorString(void);
const char* DaqLastErrorMessage(int* code);

#ifdef __cplusplus
}
#endif

#endif /* PLOSK_DAQCONTROL_H */
