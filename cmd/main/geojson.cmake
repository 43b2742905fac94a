# targets of this area
