// Read by doxygen only: it names the namespace of {fmt}, whose formatter
// specializations keel's headers declare, so that doxygen knows their scope.
namespace fmt {}
