// Operations of the event builder's control service, from which soapcpp2
// generates the serialisers and the dispatcher at build time.
//gsoap ns service name: vknEB
//gsoap ns service namespace: urn:vknEB
//gsoap ns service location: http://localhost:15560
//gsoap ns schema namespace: urn:vknEB
//gsoap ns service style: rpc
//gsoap ns service encoding: encoded

int ns__command(char* classname, char* commandname, char* value, char** ret);
int ns__ping(int* ret);
