// The sort scheduler's SOAP service, from which soapcpp2 generates the
// serialisers, the dispatcher and the client call at build time.
//gsoap ns service name: zqsort
//gsoap ns service namespace: urn:zqsort
//gsoap ns service location: http://localhost:11000
//gsoap ns schema namespace: urn:zqsort
//gsoap ns service style: rpc
//gsoap ns service encoding: encoded

// One command line of the sort's command language; its reply.
int ns__zqsortcommand(char* command, char** ret);
