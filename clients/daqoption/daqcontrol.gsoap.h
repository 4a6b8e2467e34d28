// Operations of the DAQ-control SOAP interface, from which soapcpp2
// generates the client's serialisers and call stubs at build time.  SOAP
// 1.1, RPC style with the SOAP 1.1 encoding; requests are "ns2:" + the
// operation, responses the same + "Response", children unqualified.
//gsoap ns2 service name: DataAcquisitionControlServer
//gsoap ns2 service namespace: urn:DataAcquisitionControlServer
//gsoap ns2 service location: http://localhost:8015/DataAcquisitionControlServer
//gsoap ns2 service style: rpc
//gsoap ns2 service encoding: encoded
//gsoap ns2 schema namespace: urn:DataAcquisitionControlServer

struct ns2__GetStateResponse {
  int ResponseCode;
  int Code;
  char* State;
  char* Reason;
};
struct ns2__GetLastErrorResponse {
  int ResponseCode;
  int Code;
  char* Reason;
};
struct ns2__GetInformationResponse {
  int ResponseCode;
  char* Reason;
};
struct ns2__GetOptionResponse {
  int ResponseCode;
  char* Option;
};
struct ns2__GetCountersResponse {
  int ResponseCode;
  char* Counters;
};
struct ns2__GetRatesResponse {
  int ResponseCode;
  char* Rates;
};

int ns2__GetState(char* Parameter, struct ns2__GetStateResponse* response);
int ns2__GetLastError(struct ns2__GetLastErrorResponse* response);
int ns2__GetInformation(struct ns2__GetInformationResponse* response);
int ns2__DoReset(char* Parameter, int* ResponseCode);
int ns2__DoSetUp(char* Parameter, int* ResponseCode);
int ns2__DoStop(char* Parameter, int* ResponseCode);
int ns2__DoGo(char* Parameter, int* ResponseCode);
int ns2__DoOption(char* Parameter, int* ResponseCode);
int ns2__GetOption(char* Parameter, struct ns2__GetOptionResponse* response);
int ns2__GetCounters(struct ns2__GetCountersResponse* response);
int ns2__GetRates(struct ns2__GetRatesResponse* response);
